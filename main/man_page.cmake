# Writes the man page egomap(1), gzipped: help2man over `egomap --help` and
# `egomap --version`, with each subcommand's help and the run's files added
# from egomap.h2m.in. Run by main/CMakeLists.txt as
#   cmake -DEGOMAP=<program> -DHELP2MAN=<help2man> -DGZIP=<gzip> -DNAME=<one line>
#         -DTEMPLATE=<egomap.h2m.in> -DOUTPUT=<dir>/egomap.1 -Dtrajectory_dir=... -Dmap_dir=...
#         -Doutput_dir=... -Dprefix=<install prefix> -Ddoc_dir=... -P man_page.cmake
# The page states the rules, not this build's values: --help shows no core
# count, and a built-in directory outside the install prefix (the source tree
# of the machine that built it) is shown by its name, <trajectory dir> or <map
# dir>, explained under FILES.
# Each subcommand listed by `egomap --help` gets its `egomap NAME --help` as a
# subsection, verbatim: backslashes escaped, no line taken for a roff request.
set(shown_dirs "")
foreach(dir IN ITEMS trajectory_dir map_dir)
  cmake_path(IS_PREFIX prefix "${${dir}}" NORMALIZE installed)
  if(installed)
    set(${dir}_shown "${${dir}}")
  else()
    string(REPLACE "_" " " ${dir}_shown "<${dir}>")
    list(APPEND shown_dirs ${dir})
  endif()
endforeach()
# `text` with the directories outside the prefix by their names; `escaped`:
# as help2man writes them, each "-" as "\-".
function(name_dirs var escaped)
  set(text "${${var}}")
  foreach(dir IN LISTS shown_dirs)
    set(path "${${dir}}")
    if(escaped)
      string(REPLACE "-" "\\-" path "${path}")
    endif()
    string(REPLACE "${path}" "${${dir}_shown}" text "${text}")
  endforeach()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${EGOMAP} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE ".*\nSubcommands:\n" "" listed "${help}")
string(REGEX MATCHALL "(^|\n)  [a-z][a-z0-9-]*" names "${listed}")
set(subcommands "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${EGOMAP} ${name} --help OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
  name_dirs(text OFF)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(APPEND subcommands ".SS \"egomap ${name}\"\n.nf\n${text}\n.fi\n")
endforeach()
# [FILES]: the run's default files and the built-in directories.
if(output_dir STREQUAL "")
  set(output_file "EgoMap.csv")
  set(output_where "in the current directory")
else()
  set(output_file "${trajectory_dir_shown}/EgoMap.csv")
  set(output_where "beside it")
endif()
set(dir_names "")
foreach(dir IN LISTS shown_dirs)
  string(TOUPPER "EGOMAP_${dir}" variable)
  string(APPEND dir_names ".TP\n.I ${${dir}_shown}\nthe directory fixed when egomap was built "
         "(CMake cache variable ${variable}); \\fBegomap \\-\\-help\\fR shows it\n")
endforeach()
configure_file(${TEMPLATE} ${OUTPUT}.h2m @ONLY)
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${NAME} --include=${OUTPUT}.h2m
          --output=${OUTPUT} ${EGOMAP}
  COMMAND_ERROR_IS_FATAL ANY)
file(READ ${OUTPUT} page)
name_dirs(page ON)
file(WRITE ${OUTPUT} "${page}")
execute_process(COMMAND ${GZIP} -9 -n -f ${OUTPUT} COMMAND_ERROR_IS_FATAL ANY)

# Writes the man page egomap(1), gzipped: help2man over `egomap --help` and
# `egomap --version`, with each subcommand's help and the run's files added
# from egomap.h2m.in. Run by main/CMakeLists.txt as
#   cmake -DEGOMAP=<program> -DHELP2MAN=<help2man> -DGZIP=<gzip> -DNAME=<one line>
#         -DTEMPLATE=<egomap.h2m.in> -DOUTPUT=<dir>/egomap.1 -Dtrajectory_dir=... -Dmap_dir=...
#         -Ddoc_dir=... -P man_page.cmake
# Each subcommand listed by `egomap --help` gets its `egomap NAME --help` as a
# subsection, verbatim: backslashes escaped, no line taken for a roff request.
execute_process(COMMAND ${EGOMAP} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE ".*\nSubcommands:\n" "" listed "${help}")
string(REGEX MATCHALL "(^|\n)  [a-z][a-z0-9-]*" names "${listed}")
set(subcommands "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${EGOMAP} ${name} --help OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(APPEND subcommands ".SS \"egomap ${name}\"\n.nf\n${text}\n.fi\n")
endforeach()
configure_file(${TEMPLATE} ${OUTPUT}.h2m @ONLY)
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${NAME} --include=${OUTPUT}.h2m
          --output=${OUTPUT} ${EGOMAP}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GZIP} -9 -n -f ${OUTPUT} COMMAND_ERROR_IS_FATAL ANY)

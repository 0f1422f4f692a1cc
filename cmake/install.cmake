# What `cmake --install` puts under the prefix, and the Debian package made of
# it by `cpack -G DEB`:
#   bin/egomap, share/man/man1/egomap.1.gz          (main/CMakeLists.txt)
#   lib/<multiarch>/libegomap.a | libegomap.so.*    the map library egomap::map
#   lib/<multiarch>/libegomap_run.a | .so.*         the run library egomap::run (with the program)
#   include/egomap/*.h                              their public headers
#   lib/<multiarch>/cmake/egomap/                   the CMake package
#   share/doc/egomap/README.md
#   share/egomap/{map,sample}/                      with EGOMAP_INSTALL_SAMPLE
include(CMakePackageConfigHelpers)

set(EGOMAP_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/egomap" CACHE STRING
    "Where the CMake package egomapConfig.cmake is installed, relative to the prefix")
set(EGOMAP_BOOST_VERSION ${Boost_MAJOR_VERSION}.${Boost_MINOR_VERSION})

set(EGOMAP_INSTALL_TARGETS egomap_map)
if(TARGET egomap_run)
  list(APPEND EGOMAP_INSTALL_TARGETS egomap_run)
  # Installed outside the system's library directories, a shared libegomap_run
  # finds the libegomap beside it (a consumer's own run path does not reach it).
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" egomap_run_system_libdir)
  if(BUILD_SHARED_LIBS AND egomap_run_system_libdir EQUAL -1)
    set_target_properties(egomap_run PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(DIRECTORY run/include/egomap
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library
    FILES_MATCHING PATTERN "*.h")
endif()
install(TARGETS ${EGOMAP_INSTALL_TARGETS} EXPORT egomapTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT library
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(DIRECTORY models/map/include/egomap
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library
  FILES_MATCHING PATTERN "*.h")
install(EXPORT egomapTargets NAMESPACE egomap:: DESTINATION ${EGOMAP_CMAKE_DIR} COMPONENT library)

# What the config needs to find for a static egomap::run (its private libraries
# reach the consumer's link); a shared one links them itself.
set(EGOMAP_RUN_STATIC OFF)
if(TARGET egomap_run AND NOT BUILD_SHARED_LIBS)
  set(EGOMAP_RUN_STATIC ON)
endif()
configure_package_config_file(cmake/egomapConfig.cmake.in
  ${PROJECT_BINARY_DIR}/egomapConfig.cmake
  INSTALL_DESTINATION ${EGOMAP_CMAKE_DIR})
# Before 1.0 only the same minor release is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/egomapConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/egomapConfig.cmake ${PROJECT_BINARY_DIR}/egomapConfigVersion.cmake
  DESTINATION ${EGOMAP_CMAKE_DIR} COMPONENT library)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
if(EGOMAP_INSTALL_SAMPLE)
  install(DIRECTORY models/map/data/ DESTINATION ${CMAKE_INSTALL_DATADIR}/egomap/map
    COMPONENT program FILES_MATCHING PATTERN "*.csv")
  install(FILES data/processed/data/ObjState.csv DESTINATION ${CMAKE_INSTALL_DATADIR}/egomap/sample
    COMPONENT program)
endif()

# ---- The Debian package: one egomap_<version>_<arch>.deb with all of the above.
set(CPACK_PACKAGE_NAME egomap)
set(CPACK_PACKAGE_VENDOR "egomap developers")
set(EGOMAP_PACKAGE_MAINTAINER "egomap maintainers <maintainers@users.noreply.c-seed-933d6964.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${EGOMAP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of Debian's extended description (at most 80 columns each).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "egomap reads a driving-simulation run's ObjState.csv, keeps the ego vehicle's"
  "rows and writes EgoMap.csv: each ego position with the id, functional class,"
  "type and speed limits of the road link under it, from an HD map kept as CSV"
  "tables. The package also holds the map library (libegomap.a, headers"
  "<egomap/...>, CMake package egomap::map) with indexed queries of the map's"
  "lanes, intersections, crosswalks, signs, traffic lights, stop lines and arrows,"
  "and the run library (libegomap_run.a, <egomap/run.h>, egomap::run): the"
  "annotation run and the batch for a program of one's own.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY egomap)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
# The package holds what this build was configured for (the built-in directories too).
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The CMake package finds Boost's headers for a consumer, and TBB for the static
# run library's link.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libboost-dev (>= ${EGOMAP_BOOST_VERSION})")
if(EGOMAP_RUN_STATIC)
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", libtbb-dev")
endif()
include(CPack)

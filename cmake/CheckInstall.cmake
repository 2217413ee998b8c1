# cmake -DBUILD=dir -DPREFIX=dir -DVERSION=x.y.z -P CheckInstall.cmake
#
# Installs the build under PREFIX and checks the GNU layout: the program in bin, runnable from
# there, the manual page in share/man/man1, the README in share/doc/wipe_stress.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(failed)
  message(FATAL_ERROR "install failed:\n${log}")
endif()
foreach(wanted IN ITEMS bin/wipe_stress share/man/man1/wipe_stress.1
                        share/doc/wipe_stress/README.md)
  if(NOT EXISTS "${PREFIX}/${wanted}")
    file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
    message(FATAL_ERROR "${PREFIX} lacks ${wanted}; it holds: ${installed}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/wipe_stress" --version OUTPUT_VARIABLE version
                RESULT_VARIABLE failed)
if(failed OR NOT version STREQUAL "wipe_stress ${VERSION}\n")
  message(FATAL_ERROR "installed wipe_stress --version said '${version}' (status ${failed})")
endif()
message(STATUS "installed under ${PREFIX}: ${version}")

# cmake -DBUILD=dir -DPREFIX=dir -DVERSION=x.y.z -P CheckInstall.cmake
#
# Installs the build under PREFIX and checks the GNU layout: the program in bin, runnable from
# there, the manual page gzipped in share/man/man1, the README and the licence in
# share/doc/wipe-stress (the Debian package's name, as Debian wants it), and nothing of the
# Debian package's own files.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(failed)
  message(FATAL_ERROR "install failed:\n${log}")
endif()
foreach(wanted IN ITEMS bin/wipe_stress share/man/man1/wipe_stress.1.gz
                        share/doc/wipe-stress/README.md share/doc/wipe-stress/LICENSE)
  if(NOT EXISTS "${PREFIX}/${wanted}")
    file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
    message(FATAL_ERROR "${PREFIX} lacks ${wanted}; it holds: ${installed}")
  endif()
endforeach()
foreach(unwanted IN ITEMS share/doc/wipe-stress/copyright share/doc/wipe-stress/changelog.gz)
  if(EXISTS "${PREFIX}/${unwanted}")
    message(FATAL_ERROR "${PREFIX} holds ${unwanted}, which only the Debian package needs")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/wipe_stress" --version OUTPUT_VARIABLE version
                RESULT_VARIABLE failed)
string(REGEX MATCH "^[^\n]*" version "${version}")
if(failed OR NOT version STREQUAL "wipe_stress ${VERSION}")
  message(FATAL_ERROR "installed wipe_stress --version said '${version}' (status ${failed})")
endif()
message(STATUS "installed under ${PREFIX}: ${version}")

# cmake -DCPACK=cpack -DCONFIG=CPackConfig.cmake -DOUT=dir -DPROGRAM=name -DWINDOWS=ON|OFF
#       -DVERSION=x.y.z -P CheckPackage.cmake
#
# Builds the packages into OUT and checks what each holds: on Windows one zip with the program
# and the README at the top; elsewhere a .tar.gz of the installed tree (program, manual page,
# README), and a Debian package of the same files under /usr where the build makes one.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${CPACK}" --config "${CONFIG}" -B "${OUT}" RESULT_VARIABLE failed
                OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(failed)
  message(FATAL_ERROR "cpack failed:\n${log}")
endif()

function(expect_entries listing what)
  string(REPLACE "\n" ";" entries "${listing}")
  foreach(wanted IN LISTS ARGN)
    if(NOT wanted IN_LIST entries)
      message(FATAL_ERROR "${what} lacks ${wanted}; it holds: ${entries}")
    endif()
  endforeach()
  message(STATUS "${what}: ${entries}")
endfunction()

function(only_one pattern out)
  file(GLOB found "${OUT}/${pattern}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one ${pattern} in ${OUT}, found: ${found}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(tar_listing archive out)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${archive}" OUTPUT_VARIABLE listing
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot list ${archive}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

if(WINDOWS)
  only_one("*.zip" zip)
  tar_listing("${zip}" listing)
  expect_entries("${listing}" "${zip}" "${PROGRAM}" README.md)
  return()
endif()

only_one("*.tar.gz" tgz)
tar_listing("${tgz}" listing)
expect_entries("${listing}" "${tgz}" "bin/${PROGRAM}" share/man/man1/wipe_stress.1
               share/doc/wipe_stress/README.md)

file(GLOB debs "${OUT}/*.deb")
if(NOT debs)
  message(STATUS "no Debian package built here (it needs dpkg-shlibdeps and file)")
  return()
endif()
only_one("*.deb" deb)
execute_process(COMMAND dpkg-deb --fsys-tarfile "${deb}" COMMAND tar tf -
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot list ${deb}")
endif()
expect_entries("${listing}" "${deb}" "./usr/bin/${PROGRAM}" ./usr/share/man/man1/wipe_stress.1
               ./usr/share/doc/wipe_stress/README.md)
foreach(field_value IN ITEMS "Package=wipe-stress" "Version=${VERSION}")
  string(REPLACE "=" ";" pair "${field_value}")
  list(GET pair 0 field)
  list(GET pair 1 expected)
  execute_process(COMMAND dpkg-deb --field "${deb}" ${field} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT value STREQUAL expected)
    message(FATAL_ERROR "${deb}: ${field} is '${value}', expected '${expected}'")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb --field "${deb}" Depends OUTPUT_VARIABLE depends
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT depends MATCHES "libc6")
  message(FATAL_ERROR "${deb}: Depends '${depends}' names no C library")
endif()
message(STATUS "${deb}: Depends: ${depends}")

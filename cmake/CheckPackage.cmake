# cmake -DCPACK=cpack -DCONFIG=CPackConfig.cmake -DOUT=dir -DPROGRAM=name -P CheckPackage.cmake
#
# Builds the package into OUT and checks that it holds the program and the README.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${CPACK}" --config "${CONFIG}" -B "${OUT}" RESULT_VARIABLE failed
                OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(failed)
  message(FATAL_ERROR "cpack failed:\n${log}")
endif()
file(GLOB archives "${OUT}/*.zip" "${OUT}/*.tar.gz")
list(LENGTH archives count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one archive in ${OUT}, found: ${archives}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${archives}" OUTPUT_VARIABLE listing
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot list ${archives}")
endif()
string(REPLACE "\n" ";" entries "${listing}")
foreach(wanted IN ITEMS "${PROGRAM}" README.md)
  if(NOT wanted IN_LIST entries)
    message(FATAL_ERROR "${archives} lacks ${wanted}; it holds: ${entries}")
  endif()
endforeach()
message(STATUS "${archives}: ${entries}")

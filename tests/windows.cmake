# Windows builds: the routine's tests, built with GoogleTest from the sources Debian's
# libgtest-dev ships, run under the cross-compiling emulator (Wine) where there is one; the
# helper that holds a file open; and the checks on the executables themselves.
set(WIPE_STRESS_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${WIPE_STRESS_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_library(test_files STATIC test_files.cpp)
target_link_libraries(test_files PUBLIC GTest::gtest)
wipe_stress_configure(test_files)

add_executable(wipe_win_test wipe_win_test.cpp wipe_portable_test.cpp tally_line_test.cpp)
target_link_libraries(wipe_win_test PRIVATE report test_files GTest::gtest_main)
wipe_stress_configure(wipe_win_test)

# The command line read by MinGW-w64's getopt_long, which differs from glibc's in details.
add_executable(options_test options_test.cpp option_names_test.cpp)
target_link_libraries(options_test PRIVATE cli GTest::gtest_main)
target_compile_definitions(options_test PRIVATE WIPE_STRESS_VERSION="${PROJECT_VERSION}")
wipe_stress_configure(options_test)

# Runs compared and merged, with the Windows runtime's numbers and files.
add_executable(compare_test compare_test.cpp)
target_link_libraries(compare_test PRIVATE cli wipe_stress_json GTest::gtest_main)
target_compile_definitions(compare_test PRIVATE WIPE_STRESS_VERSION="${PROJECT_VERSION}")
wipe_stress_configure(compare_test)

add_executable(wipe_large_test wipe_large_test.cpp)
target_link_libraries(wipe_large_test PRIVATE wipe test_files GTest::gtest_main)
target_link_options(wipe_large_test PRIVATE "LINKER:--wrap=${wipe_sync_symbol}")
wipe_stress_configure(wipe_large_test)

add_executable(stress_size_test stress_size_test.cpp)
target_link_libraries(stress_size_test PRIVATE loop test_files GTest::gtest_main)
target_link_options(stress_size_test PRIVATE "LINKER:--wrap=${wipe_sync_symbol}")
wipe_stress_configure(stress_size_test)

add_executable(hold_file hold_file.cpp)
wipe_stress_configure(hold_file)

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(pe_machine 8664)
else()
  set(pe_machine 14c)
endif()
foreach(program IN ITEMS wipe_stress wipe_win_test wipe_large_test options_test stress_size_test
                        hold_file compare_test)
  add_test(NAME ${program}_is_a_standalone_pe_${pe_machine}
           COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${program}> -DMACHINE=${pe_machine}
                   -DOBJDUMP=${CMAKE_OBJDUMP}
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckWindowsExe.cmake)
endforeach()
# The program itself: its version block and manifest, and in a Release build no debug
# sections.
add_test(NAME wipe_stress_has_version_manifest_and_release_strip
         COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:wipe_stress> -DOBJDUMP=${CMAKE_OBJDUMP}
                 -DWINDRES=${CMAKE_RC_COMPILER} -DVERSION=${PROJECT_VERSION}
                 -DSTRIPPED=$<CONFIG:Release>
                 -P ${PROJECT_SOURCE_DIR}/cmake/CheckWindowsResources.cmake)

# The bounds are tests/CMakeLists.txt's, which catch a hang only.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  # One start of the emulator for each test program, not one for each case: Wine under qemu
  # costs more than a second of processor time at every start, most of the cases a
  # millisecond. GoogleTest's own report keeps every case's outcome and a skip's reason
  # (scripts/run-tests reads it from gtest-reports/); CTest sees the program. The report's
  # name is relative: a Windows program takes /tmp/... for a path on its current drive.
  foreach(program IN ITEMS wipe_win_test options_test stress_size_test compare_test
                           wipe_large_test)
    add_test(NAME ${program}
             COMMAND ${program} --gtest_output=xml:gtest-reports/${program}.xml
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${program} PROPERTIES TIMEOUT ${WIPE_STRESS_HANG_TIMEOUT})
  endforeach()
  set_tests_properties(wipe_large_test PROPERTIES TIMEOUT ${WIPE_STRESS_LARGE_TIMEOUT}
                                                   LABELS large)
endif()

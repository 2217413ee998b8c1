# cmake -DWORK=dir -P CheckSourceDate.cmake
#
# Checks where the manual page's date comes from (SourceDate.cmake): SOURCE_DATE_EPOCH when
# set; else the last commit's date, also in a checkout that another user owns (checked where we
# are root and can give it away); else the newest source file's time.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)

function(expect_date source_dir expected what)
  wipe_stress_source_date(date ${source_dir})
  if(NOT date STREQUAL expected)
    message(FATAL_ERROR "${what}: the date is '${date}', expected '${expected}'")
  endif()
  message(STATUS "${what}: ${date}")
endfunction()

file(REMOVE_RECURSE ${WORK})
set(tree ${WORK}/tree)
file(MAKE_DIRECTORY ${tree}/src)
file(WRITE ${tree}/src/main.cpp "int main() {}\n")
file(WRITE ${tree}/README.md "readme\n")
find_program(TOUCH touch REQUIRED)
# 2002-03-04 12:00 UTC and a day earlier: the newest file gives the date.
execute_process(COMMAND ${TOUCH} -d @1015243200 ${tree}/src/main.cpp COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TOUCH} -d @1015156800 ${tree}/README.md COMMAND_ERROR_IS_FATAL ANY)

set(ENV{SOURCE_DATE_EPOCH} 981173106)  # 2001-02-03 04:05:06 UTC
expect_date(${tree} 2001-02-03 "SOURCE_DATE_EPOCH")
unset(ENV{SOURCE_DATE_EPOCH})
expect_date(${tree} 2002-03-04 "no git: the newest source file")

find_program(GIT git)
if(NOT GIT)
  message(STATUS "git is missing: the commit's date is not checked")
  return()
endif()
set(ENV{GIT_AUTHOR_NAME} check)
set(ENV{GIT_AUTHOR_EMAIL} check@example.invalid)
set(ENV{GIT_COMMITTER_NAME} check)
set(ENV{GIT_COMMITTER_EMAIL} check@example.invalid)
set(ENV{GIT_COMMITTER_DATE} "2003-04-05T06:07:08Z")
set(ENV{GIT_AUTHOR_DATE} "2003-04-05T06:07:08Z")
foreach(step IN ITEMS "init -q" "add ." "commit -q -m sources")
  separate_arguments(words UNIX_COMMAND "${step}")
  execute_process(COMMAND ${GIT} -c safe.directory=* ${words} WORKING_DIRECTORY ${tree}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
expect_date(${tree} 2003-04-05 "a commit")

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
  # Another user's checkout, as a root build in a user's folder meets it.
  execute_process(COMMAND chown -R 65534:65534 ${tree} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${GIT} log -1 --format=%cs WORKING_DIRECTORY ${tree}
                  RESULT_VARIABLE refused OUTPUT_QUIET ERROR_QUIET)
  if(NOT refused)
    message(STATUS "this git reads another user's checkout without being told to")
  endif()
  expect_date(${tree} 2003-04-05 "a commit in another user's checkout")
  execute_process(COMMAND chown -R 0:0 ${tree})
else()
  message(STATUS "not root: another user's checkout is not checked")
endif()
file(REMOVE_RECURSE ${WORK})

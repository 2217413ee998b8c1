# cmake -DMANUAL=wipe_stress.1 -DPROGRAM=path -P CheckManual.cmake
#
# Checks that the manual page renders without a single groff warning, that mandoc's lint finds
# nothing in it (no line over 80 columns, a date, every macro known), and that it and the
# program's --help name the same options.
cmake_minimum_required(VERSION 3.20)
find_program(GROFF groff)
if(NOT GROFF)
  message(FATAL_ERROR "groff is needed to check the manual page (Debian: groff-base)")
endif()
execute_process(COMMAND "${GROFF}" -man -ww -z -Tutf8 "${MANUAL}" RESULT_VARIABLE failed
                OUTPUT_VARIABLE ignored ERROR_VARIABLE warnings)
if(failed OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff -man -ww warns about ${MANUAL} (status ${failed}):\n${warnings}")
endif()
find_program(MANDOC mandoc)
if(MANDOC)
  execute_process(COMMAND "${MANDOC}" -Tlint "${MANUAL}" RESULT_VARIABLE failed
                  OUTPUT_VARIABLE lint ERROR_VARIABLE lint)
  if(failed OR NOT lint STREQUAL "")
    message(FATAL_ERROR "mandoc -Tlint finds fault with ${MANUAL} (status ${failed}):\n${lint}")
  endif()
elseif("$ENV{CI}" STREQUAL "true")
  message(FATAL_ERROR "mandoc is needed to lint the manual page (Debian: mandoc)")
else()
  message(STATUS "mandoc is not installed: the manual page's lint is skipped (Debian: mandoc)")
endif()

# Plain text: no bold or underline by overstriking, and \- as a plain hyphen.
execute_process(COMMAND "${GROFF}" -man -Tascii -P-c -P-b -P-o -P-u "${MANUAL}"
                OUTPUT_VARIABLE manual RESULT_VARIABLE failed)
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE help_failed)
if(failed OR help_failed)
  message(FATAL_ERROR "cannot render ${MANUAL} (${failed}) or run ${PROGRAM} --help (${help_failed})")
endif()

# Every word that starts with one or two hyphens and a letter: -n, --cycles.
function(options_in text out)
  string(REGEX MATCHALL "(^|[ \t\n,(\\[])--?[A-Za-z][A-Za-z-]*" found "${text}")
  set(names "")
  foreach(match IN LISTS found)
    string(REGEX REPLACE "^[ \t\n,(\\[]" "" name "${match}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The manual's OPTIONS section: its examples may show other programs' options.
string(REGEX MATCH "\nOPTIONS\n.*\nOUTPUT\n" options_section "${manual}")
if(NOT options_section)
  message(FATAL_ERROR "no OPTIONS section followed by OUTPUT in:\n${manual}")
endif()
options_in("${help}" help_options)
options_in("${options_section}" manual_options)
if(NOT help_options)
  message(FATAL_ERROR "found no options in --help:\n${help}")
endif()
foreach(option IN LISTS help_options)
  if(NOT option IN_LIST manual_options)
    message(FATAL_ERROR "--help names ${option}, the manual page does not")
  endif()
endforeach()
foreach(option IN LISTS manual_options)
  if(NOT option IN_LIST help_options)
    message(FATAL_ERROR "the manual page names ${option}, --help does not")
  endif()
endforeach()
message(STATUS "--help and the manual page both name: ${help_options}")

# cmake -DCPACK=cpack -DCONFIG=CPackConfig.cmake -DOUT=dir -DPROGRAM=name -DWINDOWS=ON|OFF
#       -DVERSION=x.y.z -DTOP=folder -DOBJDUMP=path -P CheckPackage.cmake
#
# Builds the packages into OUT and checks what each holds: on Windows one zip with the program,
# the README and the licence at the top, the program without debug sections; elsewhere a
# .tar.gz of the installed tree (program, gzipped manual page, README, licence) in one folder
# TOP, and, where the build makes one, a Debian package of the same files under /usr with
# Debian's copyright file and changelog in place of the licence, its program stripped, and
# lintian --pedantic silent about it where lintian is installed.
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

# No entry outside the expected ones: an archive that scatters files is the fault.
function(expect_only listing what)
  string(REPLACE "\n" ";" entries "${listing}")
  foreach(entry IN LISTS entries)
    set(allowed FALSE)
    foreach(prefix IN LISTS ARGN)
      string(FIND "${entry}" "${prefix}" at)
      if(at EQUAL 0)
        set(allowed TRUE)
      endif()
    endforeach()
    if(NOT allowed AND NOT entry STREQUAL "" AND NOT entry STREQUAL "./")
      message(FATAL_ERROR "${what} holds ${entry}, outside ${ARGN}")
    endif()
  endforeach()
endfunction()

if(WINDOWS)
  only_one("*.zip" zip)
  tar_listing("${zip}" listing)
  expect_entries("${listing}" "${zip}" "${PROGRAM}" README.md README-Windows.txt LICENSE)
  file(REMOVE_RECURSE "${OUT}/unpacked")
  file(MAKE_DIRECTORY "${OUT}/unpacked")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${zip}" WORKING_DIRECTORY "${OUT}/unpacked"
                  RESULT_VARIABLE failed)
  execute_process(COMMAND "${OBJDUMP}" -h "${OUT}/unpacked/${PROGRAM}" OUTPUT_VARIABLE sections
                  RESULT_VARIABLE objdump_failed)
  if(failed OR objdump_failed)
    message(FATAL_ERROR "cannot unpack ${zip} or read the sections of its ${PROGRAM}")
  endif()
  if(sections MATCHES "\\.debug_")
    message(FATAL_ERROR "${zip}: ${PROGRAM} has debug sections:\n${sections}")
  endif()
  # What a Windows user opens first: how to run it there, with Windows line ends.
  file(READ "${OUT}/unpacked/README-Windows.txt" readme_text)
  foreach(wanted IN ITEMS "wipe_stress.exe /?" ".\\wipe_stress.exe" "Ctrl+Break" "${VERSION}")
    string(FIND "${readme_text}" "${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${zip}: README-Windows.txt does not say '${wanted}'")
    endif()
  endforeach()
  # Read byte by byte from the hex, so that a CR before each LF is seen as it is stored.
  file(READ "${OUT}/unpacked/README-Windows.txt" readme_hex HEX)
  string(REGEX MATCHALL "0d0a|[0-9a-f][0-9a-f]" bytes "${readme_hex}")
  list(FIND bytes "0d0a" crlf_at)
  list(FIND bytes "0a" bare_at)
  if(crlf_at EQUAL -1 OR NOT bare_at EQUAL -1)
    message(FATAL_ERROR "${zip}: README-Windows.txt has lines that do not end in CRLF")
  endif()
  return()
endif()

only_one("*.tar.gz" tgz)
tar_listing("${tgz}" listing)
expect_entries("${listing}" "${tgz}" "${TOP}/bin/${PROGRAM}" "${TOP}/share/man/man1/wipe_stress.1.gz"
               "${TOP}/share/doc/wipe-stress/README.md" "${TOP}/share/doc/wipe-stress/LICENSE")
expect_only("${listing}" "${tgz}" "${TOP}/")

file(GLOB debs "${OUT}/*.deb")
if(NOT debs)
  # Where every package is required (scripts/run-tests as root, CI), a build without the Debian
  # package has lost it, not skipped it.
  if("$ENV{WIPE_STRESS_REQUIRE_ALL}" STREQUAL "1")
    message(FATAL_ERROR "no Debian package was made: dpkg-shlibdeps or file was missing when "
                        "the build was configured (Debian: dpkg-dev file)")
  endif()
  message(STATUS "no Debian package built here (it needs dpkg-shlibdeps and file)")
  return()
endif()
only_one("*.deb" deb)
execute_process(COMMAND dpkg-deb --fsys-tarfile "${deb}" COMMAND tar tf -
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot list ${deb}")
endif()
expect_entries("${listing}" "${deb}" "./usr/bin/${PROGRAM}" ./usr/share/man/man1/wipe_stress.1.gz
               ./usr/share/doc/wipe-stress/README.md ./usr/share/doc/wipe-stress/copyright
               ./usr/share/doc/wipe-stress/changelog.gz)
expect_only("${listing}" "${deb}" ./usr/bin/ ./usr/share/man/ ./usr/share/doc/wipe-stress/ ./usr/
            ./usr/share/ ./usr/share/doc/)
string(FIND "${listing}" "/LICENSE" license_at)
if(NOT license_at EQUAL -1)
  message(FATAL_ERROR "${deb}: Debian wants the licence in the copyright file only")
endif()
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

find_program(LINTIAN lintian)
if(NOT LINTIAN AND "$ENV{WIPE_STRESS_REQUIRE_ALL}" STREQUAL "1")
  message(FATAL_ERROR "lintian is missing, and every package is required (Debian: lintian)")
endif()
if(NOT LINTIAN)
  message(STATUS "lintian is not installed: the package's check against Debian's policy is left "
                 "to scripts/check-deb-install")
  return()
endif()
execute_process(COMMAND "${LINTIAN}" --pedantic "${deb}" OUTPUT_VARIABLE report
                ERROR_VARIABLE ignored RESULT_VARIABLE failed)
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" complaints "${report}")
if(complaints)
  message(FATAL_ERROR "lintian --pedantic ${deb}:\n${report}")
endif()
message(STATUS "lintian --pedantic ${deb}: no error, no warning\n${report}")

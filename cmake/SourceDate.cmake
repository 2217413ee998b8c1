# The date a build stamps on the manual page, as YYYY-MM-DD: the same for the same sources,
# whoever builds them and whenever.
#   1. SOURCE_DATE_EPOCH, when set: the convention of reproducible builds, which Debian's
#      package tools follow (CMake's string(TIMESTAMP) reads it itself);
#   2. else the last commit's date, read by git even in a checkout that another user owns (a
#      root build in a user's checkout), which git otherwise refuses as of dubious ownership;
#   3. else the newest modification time among the source files, as in an unpacked tarball.
function(wipe_stress_source_date out source_dir)
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    string(TIMESTAMP date "%Y-%m-%d" UTC)
    set(${out} ${date} PARENT_SCOPE)
    return()
  endif()
  find_program(WIPE_STRESS_GIT git)
  if(WIPE_STRESS_GIT AND EXISTS ${source_dir}/.git)
    execute_process(COMMAND ${WIPE_STRESS_GIT} -c safe.directory=* log -1 --format=%cs
                    WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE date
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND date MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
      set(${out} ${date} PARENT_SCOPE)
      return()
    endif()
  endif()
  file(GLOB_RECURSE sources LIST_DIRECTORIES false
       ${source_dir}/src/* ${source_dir}/tests/* ${source_dir}/doc/* ${source_dir}/cmake/*
       ${source_dir}/packaging/* ${source_dir}/scripts/* ${source_dir}/bench/*
       ${source_dir}/fuzz/*)
  list(APPEND sources ${source_dir}/CMakeLists.txt ${source_dir}/CMakePresets.json
       ${source_dir}/README.md ${source_dir}/LICENSE)
  set(newest "")
  set(newest_time 0)
  foreach(source IN LISTS sources)
    if(EXISTS ${source})
      file(TIMESTAMP ${source} time "%s" UTC)
      if(time GREATER newest_time)
        set(newest_time ${time})
        set(newest ${source})
      endif()
    endif()
  endforeach()
  if(NOT newest)
    message(FATAL_ERROR "no date for the manual page: no SOURCE_DATE_EPOCH, no commit, and no "
                        "source file found in ${source_dir}")
  endif()
  file(TIMESTAMP ${newest} date "%Y-%m-%d" UTC)
  set(${out} ${date} PARENT_SCOPE)
endfunction()

# cmake -DEXE=path -DOBJDUMP=path -DWINDRES=path -DVERSION=x.y.z -DSTRIPPED=0|1
#       -P CheckWindowsResources.cmake
#
# Checks what Windows and its users read from wipe_stress.exe besides its code: the version
# block (product name, file and product version, description, copyright, original file name),
# the manifest (UTF-8 as the active code page, long paths), and, when STRIPPED is set, that no
# debug section is left in it.
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND "${WINDRES}" -i "${EXE}" -O rc OUTPUT_VARIABLE resources
                RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "${WINDRES} cannot read the resources of ${EXE}:\n${errors}")
endif()

string(REPLACE "." ", " numeric "${VERSION}, 0")
foreach(wanted IN ITEMS
        "FILEVERSION ${numeric}"
        "PRODUCTVERSION ${numeric}"
        "VALUE \"ProductName\", \"wipe_stress\""
        "VALUE \"FileVersion\", \"${VERSION}\""
        "VALUE \"ProductVersion\", \"${VERSION}\""
        "VALUE \"FileDescription\", \"Stress test for a file wipe-and-delete routine\""
        "VALUE \"LegalCopyright\", \"Copyright (c) 2026 the wipe_stress authors. MIT License.\""
        "VALUE \"OriginalFilename\", \"wipe_stress.exe\""
        "1 24 /* RT_MANIFEST */"
        "UTF-8</activeCodePage>"
        "true</longPathAware>")
  string(FIND "${resources}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${EXE}: its resources lack '${wanted}'; they are:\n${resources}")
  endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -h "${EXE}" OUTPUT_VARIABLE sections RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -h ${EXE} failed")
endif()
string(REGEX MATCHALL "\\.debug_[a-z_]+" debug "${sections}")
if(STRIPPED AND debug)
  message(FATAL_ERROR "${EXE}: a Release program with debug sections: ${debug}")
endif()
file(SIZE "${EXE}" size)
message(STATUS "${EXE}: version ${VERSION}, manifest with UTF-8 and long paths, ${size} bytes, "
               "debug sections: ${debug}")

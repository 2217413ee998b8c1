# 64-bit Windows with Debian's g++-mingw-w64-x86-64. Test programs run under Wine when it is
# installed (Debian's wine64).
set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

find_program(WIPE_STRESS_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(WIPE_STRESS_WINE64 NAMES wine64)
if(WIPE_STRESS_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WIPE_STRESS_WINE64})
endif()

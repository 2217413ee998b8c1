# 32-bit Windows with Debian's g++-mingw-w64-i686. Test programs run under Debian's wine32,
# through its 32-bit loader, when it is installed. On a kernel that cannot run 32-bit programs
# that loader runs under qemu-user, which scripts/setup-i386-emulation sets up; scripts/run-tests
# sets WIPE_STRESS_WINE32 to OFF where it cannot run, and then only the checks on the
# executables and the package run.
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

find_program(WIPE_STRESS_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(WIPE_STRESS_WINE32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WIPE_STRESS_WINE32})
endif()

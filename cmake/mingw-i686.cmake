# 32-bit Windows with Debian's g++-mingw-w64-i686. Built and checked, not run: this machine's
# kernel cannot run 32-bit programs.
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Cross build for 32-bit Windows with the mingw-w64 i686 compilers (Debian: g++-mingw-w64-i686):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
# The posix thread model is preferred, so that std::thread and std::mutex exist; its runtime
# (winpthread) is linked statically like libstdc++ and libgcc.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(LUMO_MINGW_PREFIX i686-w64-mingw32)
find_program(LUMO_MINGW_CXX NAMES ${LUMO_MINGW_PREFIX}-g++-posix ${LUMO_MINGW_PREFIX}-g++)
find_program(LUMO_MINGW_CC NAMES ${LUMO_MINGW_PREFIX}-gcc-posix ${LUMO_MINGW_PREFIX}-gcc)
if(NOT LUMO_MINGW_CXX OR NOT LUMO_MINGW_CC)
    message(FATAL_ERROR "the mingw-w64 i686 compilers are missing (Debian: g++-mingw-w64-i686)")
endif()
find_program(LUMO_MINGW_RC NAMES ${LUMO_MINGW_PREFIX}-windres)
set(CMAKE_C_COMPILER ${LUMO_MINGW_CC})
set(CMAKE_CXX_COMPILER ${LUMO_MINGW_CXX})
if(LUMO_MINGW_RC)
    set(CMAKE_RC_COMPILER ${LUMO_MINGW_RC})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${LUMO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

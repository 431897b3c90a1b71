# The part of the mingw-w64 cross toolchains that is the same for 32 and 64 bits; the including
# file sets LUMO_MINGW_PREFIX (i686-w64-mingw32, x86_64-w64-mingw32) and CMAKE_SYSTEM_PROCESSOR.
#
# Two thread models of the compilers are used. The posix one (winpthreads) has std::thread and
# std::mutex, which the test programs need. The shipped DLLs are built with the win32 one
# (LUMO_MINGW_DLL_CC, LUMO_MINGW_DLL_CXX; see LUMO_DLL_LAUNCHER in the top CMakeLists.txt): the
# library uses Windows threads and locks itself, and the statically linked winpthreads would keep
# a TLS slot and memory past each unload and import functions the library never calls. Both
# runtimes are linked statically.
set(CMAKE_SYSTEM_NAME Windows)

find_program(LUMO_MINGW_CXX NAMES ${LUMO_MINGW_PREFIX}-g++-posix ${LUMO_MINGW_PREFIX}-g++)
find_program(LUMO_MINGW_CC NAMES ${LUMO_MINGW_PREFIX}-gcc-posix ${LUMO_MINGW_PREFIX}-gcc)
if(NOT LUMO_MINGW_CXX OR NOT LUMO_MINGW_CC)
    message(FATAL_ERROR "the mingw-w64 ${LUMO_MINGW_PREFIX} compilers are missing")
endif()
find_program(LUMO_MINGW_DLL_CXX NAMES ${LUMO_MINGW_PREFIX}-g++-win32)
find_program(LUMO_MINGW_DLL_CC NAMES ${LUMO_MINGW_PREFIX}-gcc-win32)
find_program(LUMO_MINGW_RC NAMES ${LUMO_MINGW_PREFIX}-windres)
find_program(LUMO_MINGW_DLLTOOL NAMES ${LUMO_MINGW_PREFIX}-dlltool)
find_program(LUMO_MINGW_OBJDUMP NAMES ${LUMO_MINGW_PREFIX}-objdump)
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

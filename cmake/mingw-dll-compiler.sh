#!/bin/sh
# Compiler and linker launcher of the shipped DLLs' targets (cmake/toolchain-mingw-common.cmake):
# runs the command with the win32 thread model's compiler of the same target in place of the
# build's own (posix) one.
#   mingw-dll-compiler.sh DLL_COMPILER COMPILER ARGS...   runs DLL_COMPILER ARGS...
dll_compiler=$1
shift 2
exec "$dll_compiler" "$@"

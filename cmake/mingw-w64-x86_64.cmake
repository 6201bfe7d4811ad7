# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix
# thread model, which gives std::thread and std::mutex):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTILLPORT_WINDOWS_LIBS=<file printed by scripts/build-windows-libs>
# TILLPORT_WINDOWS_LIBS names the libraries built for MinGW (see
# cmake/WindowsDependencies.cmake); without it only the compilers are set.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TILLPORT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TILLPORT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TILLPORT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TILLPORT_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TILLPORT_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TILLPORT_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Only the MinGW sysroot and the project's own library builds are searched
# for headers and libraries: the build machine's /usr/include would let
# Linux headers stand in for Windows ones. Programs (msgfmt, python) come
# from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TILLPORT_MINGW_TRIPLET} ${TILLPORT_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A self-contained program: the compiler's own runtime (libstdc++, libgcc,
# winpthreads) linked in, so the .exe needs no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

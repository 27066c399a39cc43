# Builds with zig's clang for an old glibc, for the portable wheels: the
# binaries need nothing newer than the glibc named in the target (2.17), and
# libc++ is linked in. .ci/build-wheel sets the environment:
#   CORVID_ZIG_TARGET   e.g. x86_64-linux-gnu.2.17 or aarch64-linux-gnu.2.17
#   CORVID_ZIG_BIN      wrappers cc, c++, ar and ranlib that run zig for it
#   CORVID_ZIG_HEADERS  a prefix whose include/ holds the header-only
#                       dependencies (Boost, CLI11); nothing else is searched,
#                       so no header or library of the build machine leaks in
#   CORVID_ZIG_GCC_S    a stand-in libgcc_s.so.1 to link against (cmake/gcc_s.c
#                       says why): the binaries take glibc's unwinder, not the
#                       one zig would link in
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "$ENV{CORVID_ZIG_TARGET}")
set(CMAKE_C_COMPILER "$ENV{CORVID_ZIG_BIN}/cc")
set(CMAKE_CXX_COMPILER "$ENV{CORVID_ZIG_BIN}/c++")
set(CMAKE_AR "$ENV{CORVID_ZIG_BIN}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$ENV{CORVID_ZIG_BIN}/ranlib" CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH "$ENV{CORVID_ZIG_HEADERS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_C_STANDARD_LIBRARIES "$ENV{CORVID_ZIG_GCC_S}")
set(CMAKE_CXX_STANDARD_LIBRARIES "$ENV{CORVID_ZIG_GCC_S}")
# Stripped at the link: the build machine's strip may not know the target.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-s")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s")

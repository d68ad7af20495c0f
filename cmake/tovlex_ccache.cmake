# Compiles through ccache when it is installed, set up so that a clone in another folder on the
# same machine reuses what an earlier clone compiled.
#
# ccache 4.7 (Debian bookworm) has no `ccache key=value compiler` form, so the settings travel as
# environment variables through /usr/bin/env in the launcher. They override the user's ccache.conf
# for this project only:
#   CCACHE_BASEDIR     the source root: paths under it are rewritten relative to the build folder
#                      before hashing, so /work/a/src/x.cpp and /tmp/b/src/x.cpp hash alike (the
#                      build folder must lie inside the source root, as build/dev does);
#   CCACHE_SLOPPINESS  what ccache needs to cache units built with a precompiled header: it cannot
#                      see __TIME__/__DATE__ or #defines through the .gch, and we use neither.
# cmake/ccache_compile.sh then runs ccache, removing a stale precompiled header before it is
# built again (see there why).
# Nothing compiled here embeds the build folder: no debug info by default (-g would record the
# working directory), and the generated unity files and precompiled-header stubs name the sources
# relative to the source root (see UNITY_BUILD_RELOCATABLE in CMakeLists.txt).
include_guard(GLOBAL)

option(TOVLEX_CCACHE "Compile through ccache when it is installed" ON)

find_program(CCACHE_PROGRAM ccache)
find_program(TOVLEX_ENV_PROGRAM env PATHS /usr/bin /bin)
find_program(TOVLEX_SH_PROGRAM sh PATHS /bin /usr/bin)
if(TOVLEX_CCACHE AND CCACHE_PROGRAM AND TOVLEX_ENV_PROGRAM AND TOVLEX_SH_PROGRAM
   AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_tovlex_ccache_launcher
    "${TOVLEX_ENV_PROGRAM}"
    "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
    "CCACHE_SLOPPINESS=pch_defines,time_macros"
    "${TOVLEX_SH_PROGRAM}" "${PROJECT_SOURCE_DIR}/cmake/ccache_compile.sh"
    "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_tovlex_ccache_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${_tovlex_ccache_launcher})
  message(STATUS "Compiling through ccache (base_dir ${PROJECT_SOURCE_DIR})")
endif()

# What keeps a cold build within CI's time on a 2-core machine: precompiled headers, unity
# batches and a cheap optimisation level for the code that only tests and measures the engine.
# Each can be switched off to check that every file still includes what it uses:
#   cmake -B build/plain -DTOVLEX_PCH=OFF -DTOVLEX_UNITY_BUILD=OFF
include_guard(GLOBAL)

option(TOVLEX_PCH "Precompile the widely included headers of each target" ON)
option(TOVLEX_UNITY_BUILD "Compile the sources of a folder in batches (unity build)" ON)
# Every unit pays a fixed price before its own code: loading the precompiled header (over 300 MB)
# and instantiating the templates that the inline functions of the common headers use, about
# 8 s of CPU for an empty test unit; the inline functions and template instances its sources
# share are then compiled once per unit. So units are made large: up to 32 sources, and a folder
# of fewer than 12 engine sources (17 test sources) joins its parent's batches. The largest
# units take about 2 minutes, well short of the build's length on 2 cores, so no core waits
# long for the last one.
set(TOVLEX_UNITY_BATCH_ENGINE 32 CACHE STRING "Most sources of one folder in one engine batch")
set(TOVLEX_UNITY_BATCH_TESTS 32 CACHE STRING "Most sources of one folder in one test batch")
# The Python binding keeps batches of 16 and joins only folders of fewer than 4 sources: its
# registration macros name their objects by source line, and two sources registering on the same
# line cannot share a unit, which larger batches make likely.
set(TOVLEX_UNITY_BATCH_MODULE 16 CACHE STRING "Most sources of one folder in one module batch")
set(TOVLEX_UNITY_MIN_FOLDER_MODULE 4 CACHE STRING
  "Module folders with fewer sources join their parent's batches")
# The tests, fuzzers and benchmarks link the -O2 engine; their own code needs no more than -Og.
# Not -O0: inline functions that both the engine and a test instantiate (an expression's
# destructor, say) are linked once, from the test's object, and at -O0 destroying the
# 20,000-deep expressions of the nesting tests takes a dozen stack frames per level and
# overflows the stack. -Og keeps those frames few and compiles almost as fast.
set(TOVLEX_TEST_CODE_FLAGS "-Og" CACHE STRING
  "Compile flags for the code of the test binary, the fuzzers and the benchmarks")

# Unity batches are formed per folder: a batch holds up to `batch` sources of one folder, the
# folder's sources split evenly. A folder of fewer than `min_folder` sources joins its parent
# folder's batches instead (repeatedly, deepest first), since a small unit pays the precompiled
# header and the common template instances for little code. Adding or
# removing a file then changes only the batches of its own folder (or the parent it joins), so a
# clone that differs by a few files still finds the other batches in ccache.
# Sources that must stay out of batches carry SKIP_UNITY_BUILD_INCLUSION.
set(TOVLEX_UNITY_MIN_FOLDER_ENGINE 12 CACHE STRING
  "Engine folders with fewer sources join their parent's batches")
set(TOVLEX_UNITY_MIN_FOLDER_TESTS 17 CACHE STRING
  "Test folders with fewer sources join their parent's batches")
function(tovlex_unity_batches target batch min_folder)
  if(NOT TOVLEX_UNITY_BUILD OR batch LESS 2)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_folders "")
  foreach(_src IN LISTS _sources)
    if(NOT _src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(_dir "${_src}" DIRECTORY)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_dir}")
    list(APPEND _folders "${_rel}")
    list(APPEND "_in_${_rel}" "${_src}")
  endforeach()
  # Every folder and its ancestors, deepest first (a child sorts after its parent), so a small
  # folder's sources can travel up several levels.
  set(_all "")
  foreach(_rel IN LISTS _folders)
    while(NOT _rel STREQUAL "")
      list(APPEND _all "${_rel}")
      get_filename_component(_rel "${_rel}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES _all)
  list(SORT _all ORDER DESCENDING)
  set(_kept "")
  foreach(_rel IN LISTS _all)
    list(LENGTH "_in_${_rel}" _n)
    if(_n EQUAL 0)
      continue()
    endif()
    get_filename_component(_parent "${_rel}" DIRECTORY)
    if(_n LESS min_folder AND NOT _parent STREQUAL "")
      list(APPEND "_in_${_parent}" ${_in_${_rel}})
    else()
      list(APPEND _kept "${_rel}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _kept)
  foreach(_rel IN LISTS _kept)
    string(MAKE_C_IDENTIFIER "${_rel}" _key)
    list(SORT "_in_${_rel}")
    list(LENGTH "_in_${_rel}" _n)
    math(EXPR _chunks "(${_n} + ${batch} - 1) / ${batch}")
    math(EXPR _per "(${_n} + ${_chunks} - 1) / ${_chunks}")
    set(_i 0)
    foreach(_src IN LISTS "_in_${_rel}")
      math(EXPR _chunk "${_i} / ${_per}")
      set_property(SOURCE "${_src}" PROPERTY UNITY_GROUP "${_key}_${_chunk}")
      math(EXPR _i "${_i} + 1")
    endforeach()
  endforeach()
  # RELOCATABLE (CMake 4.0 and later; older versions ignore it) writes the unity files with
  # paths relative to the source root, which keeps them identical across clones for ccache.
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_MODE GROUP
    UNITY_BUILD_RELOCATABLE ON)
endfunction()

# Headers are named with angle brackets so that CMake writes them into the generated
# cmake_pch.hxx as they are, not as absolute paths that would differ between clones.
set(TOVLEX_PCH_STD
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <cmath> <cstddef> <cstdint>
  <cstring> <functional> <limits> <map> <memory> <mutex> <optional> <set> <shared_mutex>
  <span> <string> <string_view> <thread> <type_traits> <unordered_map> <unordered_set> <utility>
  <variant> <vector>)

# The engine's own headers that most engine and test sources include (counted from the build's
# dependency lists), with the libraries they pull in.
set(TOVLEX_PCH_ENGINE
  <fmt/format.h>
  <absl/container/flat_hash_map.h> <absl/container/flat_hash_set.h>
  <absl/container/btree_map.h>
  <engine/util/error.h>
  <engine/datatypes/value.h>
  <engine/datatypes/prop_map.h>
  <engine/languages/cypher/ast/ast.h>
  <engine/graph/dir_graph/dir_graph.h>)

# CMake opens the generated header with `#pragma GCC system_header`, which would make g++ treat
# every header it includes as a system header and drop their warnings. The libraries come from
# /usr/include and are system headers anyway; our own headers keep their warnings, reported once
# when the precompiled header is built.
set(CMAKE_PCH_PROLOGUE "")

function(tovlex_precompile target)
  if(NOT TOVLEX_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

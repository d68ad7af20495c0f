# Abseil's hash tables (flat_hash_map/set, node_hash_map/set: all of them raw_hash_set) as
# Debian 12 ships them (20220623) are not safe against an allocation that fails:
#   - a growth records the new capacity before it allocates the new table, so when the
#     allocation throws std::bad_alloc the table keeps its old slots under the new capacity,
#     and the destructor that runs while the exception unwinds reads and frees past them
#     (a segmentation fault where the statement should end with "out of memory");
#   - an insertion marks its slot full before the element is constructed, so an element whose
#     construction throws (a key string that cannot be copied) leaves a full slot that holds
#     nothing, destroyed later as if it held an element;
#   - a copy marks each slot full before it copies the element into it, alike.
# The mended copy keeps Abseil's sanitizer annotations true: a slot is open to AddressSanitizer
# exactly while it holds an element or one is being constructed in it (the C++ test target
# tovlex_hash_table_growth_asan checks this on every `make test`).
#
# The engine runs statements until memory runs out and must then go on, so it builds against a
# copy of that one header with the three places mended: the growth puts the old capacity back
# when the allocation fails (the table is as it was: the strong guarantee), and an element that
# cannot be constructed leaves its slot as an erase would. The copy is made at configure time
# from the installed header and put ahead of it on the include path of every target here; the
# rest of Abseil is used as installed. When the installed header is not the one these edits
# were written against, the build goes on with it as it is and says so (the out-of-memory tests
# then show whether that Abseil still needs the mend).
include_guard(GLOBAL)

set(_tovlex_absl_header "")
get_target_property(_tovlex_absl_dirs absl::base INTERFACE_INCLUDE_DIRECTORIES)
foreach(_dir IN LISTS _tovlex_absl_dirs CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(NOT _tovlex_absl_header AND EXISTS "${_dir}/absl/container/internal/raw_hash_set.h")
    set(_tovlex_absl_header "${_dir}/absl/container/internal/raw_hash_set.h")
  endif()
endforeach()
if(NOT _tovlex_absl_header)
  message(FATAL_ERROR "absl/container/internal/raw_hash_set.h not found beside Abseil's headers")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tovlex_absl_header}")
file(READ "${_tovlex_absl_header}" _tovlex_text)

# Each edit k: _tovlex_from_k, the installed text, and _tovlex_to_k, what replaces it (kept in
# variables of their own: the texts hold semicolons, which a CMake list would split at).
# resize(): allocate the new table before anything of the old one is given up.
set(_tovlex_from_0 [=[    const size_t old_capacity = capacity_;
    capacity_ = new_capacity;
    initialize_slots();
]=])
set(_tovlex_to_0 [=[    const size_t old_capacity = capacity_;
    capacity_ = new_capacity;
    // tovlex: a failed allocation leaves the table as it was (initialize_slots() sets the
    // control bytes and slots only once the allocation succeeded).
    try {
      initialize_slots();
    } catch (...) {
      capacity_ = old_capacity;
      throw;
    }
]=])
# The copy constructor: a slot is marked full once its element is there.
set(_tovlex_from_1 [=[      SetCtrl(target.offset, H2(hash), capacity_, ctrl_, slots_,
              sizeof(slot_type));
      emplace_at(target.offset, v);
      infoz().RecordInsert(hash, target.probe_length);]=])
set(_tovlex_to_1 [=[      // tovlex: the element first, so that a copy that throws leaves no full slot empty. The
      // sanitizer annotations open a slot only when its control byte is set full, so the slot
      // is opened here for the construction and closed again when the construction throws.
      SanitizerUnpoisonMemoryRegion(slots_ + target.offset, sizeof(slot_type));
      try {
        PolicyTraits::construct(&alloc_ref(), slots_ + target.offset, v);
      } catch (...) {
        SanitizerPoisonMemoryRegion(slots_ + target.offset, sizeof(slot_type));
        throw;
      }
      SetCtrl(target.offset, H2(hash), capacity_, ctrl_, slots_,
              sizeof(slot_type));
      infoz().RecordInsert(hash, target.probe_length);]=])
# emplace_at(): the slot prepared for an element that cannot be constructed is erased again.
set(_tovlex_from_2 [=[  void emplace_at(size_t i, Args&&... args) {
    PolicyTraits::construct(&alloc_ref(), slots_ + i,
                            std::forward<Args>(args)...);
]=])
set(_tovlex_to_2 [=[  void emplace_at(size_t i, Args&&... args) {
    // tovlex: an element whose construction throws gives its prepared slot back.
    try {
      PolicyTraits::construct(&alloc_ref(), slots_ + i,
                              std::forward<Args>(args)...);
    } catch (...) {
      erase_meta_only(iterator_at(i));
      throw;
    }
]=])
# lazy_emplace(): alike for the element the caller's constructor makes.
set(_tovlex_from_3 [=[      slot_type* slot = slots_ + res.first;
      std::forward<F>(f)(constructor(&alloc_ref(), &slot));
]=])
set(_tovlex_to_3 [=[      slot_type* slot = slots_ + res.first;
      // tovlex: a constructor that throws gives the prepared slot back.
      try {
        std::forward<F>(f)(constructor(&alloc_ref(), &slot));
      } catch (...) {
        erase_meta_only(iterator_at(res.first));
        throw;
      }
]=])

set(_tovlex_matched TRUE)
foreach(_k RANGE 0 3)
  string(FIND "${_tovlex_text}" "${_tovlex_from_${_k}}" _at)
  if(_at EQUAL -1)
    set(_tovlex_matched FALSE)
  else()
    string(REPLACE "${_tovlex_from_${_k}}" "${_tovlex_to_${_k}}" _tovlex_text "${_tovlex_text}")
  endif()
endforeach()

set(TOVLEX_ABSL_OVERLAY_DIR "${CMAKE_BINARY_DIR}/absl_growth")
if(_tovlex_matched)
  # Written only when it changes, so that a reconfigure does not rebuild everything.
  set(_tovlex_out "${TOVLEX_ABSL_OVERLAY_DIR}/absl/container/internal/raw_hash_set.h")
  set(_tovlex_old "")
  if(EXISTS "${_tovlex_out}")
    file(READ "${_tovlex_out}" _tovlex_old)
  endif()
  if(NOT _tovlex_old STREQUAL _tovlex_text)
    file(WRITE "${_tovlex_out}" "${_tovlex_text}")
  endif()
  include_directories(BEFORE "${TOVLEX_ABSL_OVERLAY_DIR}")
else()
  message(WARNING "${_tovlex_absl_header} is not the Abseil header whose growth tovlex mends "
                  "(cmake/tovlex_absl_growth.cmake); it is used as installed.")
endif()

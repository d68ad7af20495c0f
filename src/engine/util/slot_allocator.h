// Record arrays on the heap or in nameless files.
//
// A graph's slot arrays are the largest blocks of a large load. A graph whose columns already
// live in mapped files can keep those arrays there too: each large block of such an array is a
// nameless file (O_TMPFILE, its blocks allocated up front so that no write can fault for want of
// space) mapped shared, whose pages the owner may hand back to the page cache when it is done
// with them for a while; they stay in the file and read back on the next touch. Small blocks,
// and every block when the file cannot be made, come from the heap.
//
// Every allocator can free every block (a block made in a file is known by its address), so
// arrays of either kind move, swap and assign between each other freely.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

namespace tovlex {

// Where the file-backed blocks go: a directory that lives as long as the arrays may grow.
class SlotSpace {
 public:
  explicit SlotSpace(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const noexcept { return dir_; }

 private:
  std::string dir_;
};

// Blocks of at least this many bytes go to a file when the allocator has a space.
inline constexpr std::size_t kSlotFileFrom = std::size_t{1} << 20;

void* slot_allocate(const SlotSpace* space, std::size_t bytes);
void slot_deallocate(void* p, std::size_t bytes) noexcept;
// Whether [p, p + bytes) lies in a file-backed block.
bool slot_in_file(const void* p, std::size_t bytes) noexcept;
// Hands the whole pages of [p, p + bytes) back to the page cache when they lie in a file-backed
// block (they keep their bytes); heap memory is left alone.
void release_slot_pages(const void* p, std::size_t bytes) noexcept;
// File-backed blocks alive in the process, and their bytes.
std::size_t slot_file_blocks() noexcept;
std::size_t slot_file_bytes() noexcept;

template <class T>
class SlotAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  SlotAllocator() noexcept = default;
  explicit SlotAllocator(std::shared_ptr<const SlotSpace> space) noexcept : space_(std::move(space)) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& o) noexcept : space_(o.space()) {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(slot_allocate(space_.get(), n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { slot_deallocate(p, n * sizeof(T)); }

  const std::shared_ptr<const SlotSpace>& space() const noexcept { return space_; }

  friend bool operator==(const SlotAllocator&, const SlotAllocator&) noexcept { return true; }

 private:
  std::shared_ptr<const SlotSpace> space_;
};

}  // namespace tovlex

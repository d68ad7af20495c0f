/*
 * Implements the heap block and the file mapping that back the growable arrays, then the byte and
 * string buffers built on them. In a byte buffer one flag selects the backend: appends go to the
 * block until spill_to_file copies it into a new file, and afterwards into the mapping. Sizes are
 * checked before they are multiplied or added, and state is replaced only once the step that can
 * fail has succeeded. Growth extends the file before mapping it, while trimming remaps before
 * cutting it, so a mapping in use is not left reaching into pages the file no longer has.
 */
#include "engine/graph/storage/mmap_vec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <mimalloc.h>

#include "engine/util/durable_file.h"
#include "engine/util/file_mappings.h"

namespace tovlex {
namespace mmap_detail {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

[[noreturn]] void fail(std::string msg, IoKind kind) {
  throw EngineError::file_io(std::move(msg), kind);
}

// A mapping the process has no address space left for: std::bad_alloc (so the caller sees
// MemoryError, not an error about the file), with the file in its text.
class MappingOutOfMemory : public std::bad_alloc {
 public:
  explicit MappingOutOfMemory(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void fail_errno(std::string_view op, std::string_view path, int err) {
  throw EngineError::io(op, path, err);
}

// ENOMEM becomes a std::bad_alloc; any other errno becomes an IO error that names the path.
[[noreturn]] void fail_mapping(std::string_view path, int err) {
  if (err == ENOMEM)
    throw MappingOutOfMemory(fmt::format(
        "memory-mapping '{}': out of memory; free memory or raise the process's memory limit "
        "and call again",
        path));
  fail_errno("memory-mapping", path, err);
}

// Closes a descriptor unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing once ownership has moved on.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Lengthening a file this way makes the added bytes read as zeros, which MmapOrVec::create_zeroed
// relies on. The length is checked first because off_t is signed, and a call interrupted by a
// signal is repeated.
void set_file_len(int fd, std::uint64_t bytes, std::string_view path) {
  if (bytes > kI64Max)
    fail(fmt::format("file length {} is beyond the signed 64-bit range", bytes),
         IoKind::InvalidInput);
  while (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (errno != EINTR) fail_errno("setting the length of", path, errno);
  }
}

// Maps `bytes` of the file read-write and shared; nullptr with errno set on failure.
std::byte* map_shared(int fd, std::uint64_t bytes) {
  void* p = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
}

// Accepts nullptr, so an array over an empty or already released file needs no special case.
void unmap(std::byte* addr, std::uint64_t bytes) noexcept {
  if (addr != nullptr) unmap_file_mapping(addr, static_cast<std::size_t>(bytes));
}

// Used when growth cannot map the longer file. Unlike fail_mapping it reports ENOMEM as a file
// error too, with the kind taken from the errno.
[[noreturn]] void fail_remap(std::string_view path, int err) {
  fail(fmt::format("mmap remap failed for {}: {}", path, std::strerror(err)),
       io_kind_from_errno(err));
}

}  // namespace

void check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    fail("file name contained an unexpected NUL byte", IoKind::InvalidInput);
}

void write_new_file(std::string_view path, std::span<const std::byte> data, bool durable) {
  check_path(path);
  DurableWriteOptions opts;
  opts.mode = 0666;
  opts.sync = durable;
  opts.follow_links = false;
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  write_file_atomic(std::string(path), bytes, opts);
}

// ---- HeapBlock ---------------------------------------------------------------------------

HeapBlock::HeapBlock(const HeapBlock& o) {
  if (o.len_ > 0) append(o.p_, o.len_);
}

HeapBlock::HeapBlock(HeapBlock&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      cap_(std::exchange(o.cap_, 0)) {}

HeapBlock& HeapBlock::operator=(const HeapBlock& o) {
  if (this != &o) {
    // The copy is made before anything is swapped, so a failed allocation leaves this block as it
    // was.
    HeapBlock tmp(o);
    swap(tmp);
  }
  return *this;
}

HeapBlock& HeapBlock::operator=(HeapBlock&& o) noexcept {
  // Going through a temporary also makes self-move harmless: the contents leave and are swapped
  // straight back.
  HeapBlock tmp(std::move(o));
  swap(tmp);
  return *this;
}

HeapBlock::~HeapBlock() { mi_free(p_); }

void HeapBlock::swap(HeapBlock& o) noexcept {
  std::swap(p_, o.p_);
  std::swap(len_, o.len_);
  std::swap(cap_, o.cap_);
}

void HeapBlock::reserve(std::uint64_t bytes) {
  if (bytes <= cap_) return;
  if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX))
    fail(fmt::format("heap reserve failed: capacity of {} bytes overflows", bytes),
         IoKind::OutOfMemory);
  // A failed realloc leaves the old block allocated, so `p_` and `cap_` change only after the null
  // check and the contents survive the throw.
  void* np = mi_realloc(p_, static_cast<std::size_t>(bytes));
  if (np == nullptr)
    fail(fmt::format("heap reserve failed: memory allocation of {} bytes failed", bytes),
         IoKind::OutOfMemory);
  p_ = static_cast<std::byte*>(np);
  cap_ = bytes;
}

// The slow path of append, taken when the spare room is too small. Doubling keeps repeated pushes
// cheap, and 32 bytes is the least allocated: with cap_ 32 and len_ 30, adding 5 needs 35 and
// reserves 64; a first push of 8 bytes reserves 32.
void HeapBlock::append_growing(const void* src, std::uint64_t n) {
  if (n > kU64Max - len_)
    fail("heap reserve failed: capacity overflow", IoKind::OutOfMemory);
  std::uint64_t need = len_ + n;
  if (need > cap_) {
    std::uint64_t grown = cap_ > kU64Max / 2 ? kU64Max : cap_ * 2;
    reserve(std::max<std::uint64_t>({need, grown, 32}));
  }
  std::memcpy(p_ + len_, src, static_cast<std::size_t>(n));
  len_ = need;
}

// ---- MappedFile --------------------------------------------------------------------------

MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr(std::exchange(o.addr, nullptr)),
      map_len(std::exchange(o.map_len, 0)),
      len(std::exchange(o.len, 0)),
      cap(std::exchange(o.cap, 0)),
      width(o.width),
      path(std::move(o.path)),
      fd(std::exchange(o.fd, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    // The mapping and descriptor held so far must go before their fields are overwritten, or both
    // would leak.
    release();
    addr = std::exchange(o.addr, nullptr);
    map_len = std::exchange(o.map_len, 0);
    len = std::exchange(o.len, 0);
    cap = std::exchange(o.cap, 0);
    width = o.width;
    path = std::move(o.path);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

// Leaves `len` and `cap` alone, so it suits only an object that is being destroyed or about to be
// overwritten.
void MappedFile::release() noexcept {
  unmap(addr, map_len);
  addr = nullptr;
  map_len = 0;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void MappedFile::throw_length_overflow() { fail("mmap length overflow", IoKind::InvalidInput); }

void MappedFile::throw_unmapped() {
  throw_internal(__FILE__, __LINE__, "non-empty MmapOrVec must be mapped");
}

MappedFile MappedFile::create(std::string_view path, std::uint64_t len, std::uint64_t capacity,
                              std::uint64_t width, std::uint64_t min_cap) {
  if (capacity > kU64Max / width)
    fail("mmap element count exceeds addressable byte length", IoKind::InvalidInput);
  // The floor can raise the count, hence the second overflow check. A capacity of 10 at width 8
  // with a floor of 64 gives 64 elements and a 512-byte file.
  std::uint64_t c = std::max(capacity, min_cap);
  if (c > kU64Max / width)
    fail("mmap element count exceeds addressable byte length", IoKind::InvalidInput);
  // A fresh file renamed over `path` once it is sized and mapped: a new inode keeps every
  // existing mapping of a file at `path` intact.
  check_path(path);
  DurableWriteOptions opts;
  opts.mode = 0666;
  opts.sync = false;
  // A shared mapping with write access needs a descriptor open for both reading and writing.
  opts.read_write = true;
  opts.follow_links = false;
  DurableFile t = DurableFile::open(std::string(path), opts);
  std::uint64_t bytes = c * width;
  set_file_len(t.fd(), bytes, path);
  std::byte* p = map_shared(t.fd(), bytes);
  if (p == nullptr) fail_mapping(path, errno);
  MappedFile f;
  f.addr = p;
  f.map_len = bytes;
  f.len = len;
  f.cap = c;
  f.width = width;
  f.path = std::string(path);
  try {
    // The descriptor stays open for the life of the array, because growing and trimming resize and
    // remap through it.
    f.fd = t.commit_keep_open();
  } catch (...) {
    unmap(p, bytes);
    // Cleared because the destructor of `f` runs as the exception leaves and would otherwise unmap
    // the same range again.
    f.addr = nullptr;
    throw;
  }
  return f;
}

MappedFile MappedFile::create_from(std::string_view path, const void* src, std::uint64_t len,
                                   std::uint64_t width, std::uint64_t min_cap) {
  // `len` serves as the capacity too, so spare room exists only where `min_cap` is larger.
  MappedFile f = create(path, len, len, width, min_cap);
  if (len > 0) {
    std::memcpy(f.addr, src, static_cast<std::size_t>(len * width));
    ::msync(f.addr, static_cast<std::size_t>(f.map_len), MS_ASYNC);
  }
  return f;
}

MappedFile MappedFile::open_existing(std::string_view path, std::uint64_t len,
                                     std::uint64_t width) {
  check_path(path);
  std::string p(path);
  FdGuard fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) fail_errno("opening", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno("reading the size of", path, errno);
  std::uint64_t b = static_cast<std::uint64_t>(st.st_size);
  // Dividing instead of multiplying cannot overflow. A 20-byte file at width 8 holds 2 whole
  // elements, so a `len` of 3 is refused, while a `len` of 2 passes and the last 4 bytes count
  // towards no element.
  if (b / width < len)
    fail(fmt::format("File too small: {} bytes for {} elements of size {}", b, len, width),
         IoKind::InvalidData);
  if (len > kU64Max / width || b < len * width)
    fail("mmap file is shorter than its logical element length", IoKind::InvalidData);
  if (b > kI64Max) fail("memory map length overflows isize", IoKind::InvalidData);
  MappedFile f;
  // mmap refuses a length of zero, so an empty file stays unmapped with `cap` 0, and the first
  // push maps it through grow_for_push.
  if (b > 0) {
    f.addr = map_shared(fd.get(), b);
    if (f.addr == nullptr) fail_mapping(path, errno);
    f.map_len = b;
  }
  f.len = len;
  f.cap = b / width;
  f.width = width;
  f.path = std::move(p);
  // Ownership passes only after the last step that can throw; until then the guard closes the
  // descriptor.
  f.fd = fd.release();
  return f;
}

MappedFile MappedFile::open_bytes(std::string_view path, std::uint64_t len) {
  check_path(path);
  std::string p(path);
  FdGuard fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) fail_errno("opening", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno("reading the size of", path, errno);
  std::uint64_t b = static_cast<std::uint64_t>(st.st_size);
  if (b < len) fail("File too small for byte buffer", IoKind::InvalidData);
  if (b > kI64Max) fail("memory map length overflows isize", IoKind::InvalidData);
  MappedFile f;
  // An empty file still gets a one-byte mapping, so the buffer is in its mapped state.
  std::uint64_t m = std::max<std::uint64_t>(b, 1);
  f.addr = map_shared(fd.get(), m);
  if (f.addr == nullptr) fail_mapping(path, errno);
  f.map_len = m;
  f.len = len;
  // Keeps the real file size, not the mapped length. For an empty file `map_len` is 1 but `cap` is
  // 0, so held() reports 0 and the first append extends the file before writing.
  f.cap = b;
  f.width = 1;
  f.path = std::move(p);
  f.fd = fd.release();
  return f;
}

// Makes room for one more element but leaves `len` for the caller to advance. A full array of 64
// grows to 128; one with `cap` 0 goes straight to 64.
void MappedFile::grow_for_push() {
  if (len == kU64Max) throw_length_overflow();
  std::uint64_t n = len + 1;
  if (n <= cap) return;
  if (cap > kI64Max) fail("mmap capacity overflow", IoKind::InvalidInput);
  std::uint64_t new_cap = std::max(n, cap * 2);
  if (new_cap > kU64Max / width)
    fail("mmap element count exceeds addressable byte length", IoKind::InvalidInput);
  new_cap = std::max(new_cap, kMinMappedElements);
  std::uint64_t bytes = new_cap * width;
  // The file must be extended before the new pages are touched, since access to a mapped page
  // wholly past the end of the file raises SIGBUS.
  set_file_len(fd, bytes, path);
  std::byte* p = map_shared(fd, bytes);
  if (p == nullptr) fail_remap(path, errno);
  // Only now is the old mapping dropped. Had mapping failed, `addr` and `cap` would still describe
  // it, with the file merely longer than before.
  unmap(addr, map_len);
  addr = p;
  map_len = bytes;
  cap = new_cap;
}

void MappedFile::grow_bytes(std::uint64_t need) {
  if (need <= cap) return;
  if (need > kU64Max / 2 || cap > kU64Max / 2) fail("mmap capacity overflow", IoKind::InvalidInput);
  // Doubles the need as well as the capacity, so one large append leaves room for more: with `cap`
  // 4096, a need of 5000 grows the file to 10000 bytes.
  std::uint64_t new_cap = std::max(need * 2, cap * 2);
  set_file_len(fd, new_cap, path);
  std::uint64_t m = std::max<std::uint64_t>(new_cap, 1);
  std::byte* p = map_shared(fd, m);
  if (p == nullptr) fail_remap(path, errno);
  unmap(addr, map_len);
  addr = p;
  map_len = m;
  cap = new_cap;
}

// With `wait` the call returns after the pages are written out; without it the write is only
// scheduled. An unmapped file has nothing to flush.
void MappedFile::flush(bool wait) const {
  if (addr == nullptr) return;
  if (::msync(addr, static_cast<std::size_t>(map_len), wait ? MS_SYNC : MS_ASYNC) != 0)
    fail_errno("flushing the mapping of", path, errno);
}

// Shrinks the file to the elements in use. With 10 elements of width 8 in a 512-byte file, 80
// bytes remain and `cap` becomes 10, so the next push has to grow it again. With no elements the
// array ends up unmapped over an empty file.
void MappedFile::trim() {
  flush(true);
  if (len > kU64Max / width)
    fail("mmap element count exceeds addressable byte length", IoKind::InvalidInput);
  std::uint64_t bytes = len * width;
  std::byte* p = nullptr;
  if (len > 0) {
    if (bytes > kI64Max)
      fail(fmt::format("trim remap failed for {}: memory map length overflows isize", path),
           IoKind::InvalidData);
    p = map_shared(fd, bytes);
    if (p == nullptr) {
      // Saved at once, because building the message could overwrite errno.
      int err = errno;
      fail(fmt::format("trim remap failed for {}: {}", path, std::strerror(err)),
           io_kind_from_errno(err));
    }
  }
  unmap(addr, map_len);
  addr = p;
  map_len = p ? bytes : 0;
  cap = len;
  // The file is cut last, when the longer mapping is gone; cutting it earlier would leave mapped
  // pages with no file behind them.
  set_file_len(fd, bytes, path);
}

// Writes only the `len` elements, not the spare capacity, and leaves this array on its own file.
// An unmapped array yields an empty file.
void MappedFile::save_copy(std::string_view target) const {
  flush(true);
  if (addr == nullptr) {
    write_new_file(target, {}, true);
    return;
  }
  if (len > kU64Max / width)
    fail("mmap element count exceeds addressable byte length", IoKind::InvalidInput);
  TOVLEX_CHECK(map_len >= len * width, "MmapOrVec mapping shorter than length");
  write_new_file(target, {addr, static_cast<std::size_t>(len * width)}, true);
}

}  // namespace mmap_detail

// Compares the paths element by element without consulting the disk: "a//b" equals "a/b", but
// "./a" differs from "a" and links are not resolved. MmapOrVec::save_to uses the answer to choose
// between trimming in place and writing a copy.
bool mmap_paths_equal(std::string_view a, std::string_view b) {
  return std::filesystem::path(a) == std::filesystem::path(b);
}

// ---- MmapBytes ---------------------------------------------------------------------------

MmapBytes::MmapBytes(const MmapBytes& o) {
  auto s = o.as_slice();
  if (!s.empty()) heap_.append(s.data(), s.size());
}

MmapBytes& MmapBytes::operator=(const MmapBytes& o) {
  if (this != &o) {
    MmapBytes tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

MmapBytes MmapBytes::new_heap(std::span<const std::uint8_t> initial) {
  MmapBytes b;
  if (!initial.empty()) b.heap_.append(initial.data(), initial.size());
  return b;
}

MmapBytes MmapBytes::with_capacity(std::uint64_t bytes) {
  MmapBytes b;
  b.heap_.reserve(bytes);
  return b;
}

MmapBytes MmapBytes::open_existing(std::string_view path, std::uint64_t len) {
  MmapBytes b;
  b.file_ = mmap_detail::MappedFile::open_bytes(path, len);
  b.mapped_ = true;
  return b;
}

// The offset returned is the length before the append, and it stays valid when growth moves the
// buffer, unlike an address.
std::uint64_t MmapBytes::append(std::span<const std::uint8_t> bytes) {
  std::uint64_t start = len();
  if (!mapped_) {
    heap_.append(bytes.data(), bytes.size());
    return start;
  }
  std::uint64_t k = bytes.size();
  if (k > std::numeric_limits<std::uint64_t>::max() - file_.len)
    mmap_detail::MappedFile::throw_length_overflow();
  std::uint64_t need = file_.len + k;
  if (need > file_.cap) file_.grow_bytes(need);
  // `file_.addr` is read after the growth step, which may have replaced the mapping.
  if (k > 0) std::memcpy(file_.addr + file_.len, bytes.data(), static_cast<std::size_t>(k));
  file_.len = need;
  return start;
}

std::span<const std::uint8_t> MmapBytes::as_slice() const {
  std::uint64_t n = len();
  if (n == 0) return {};
  if (!mapped_)
    return {reinterpret_cast<const std::uint8_t*>(heap_.data()), static_cast<std::size_t>(n)};
  TOVLEX_CHECK(file_.addr != nullptr && file_.map_len >= n,
               "MmapBytes mapping shorter than length");
  return {reinterpret_cast<const std::uint8_t*>(file_.addr), static_cast<std::size_t>(n)};
}

std::span<const std::uint8_t> MmapBytes::range(std::uint64_t start, std::uint64_t end) const {
  // Checks against held() rather than len(), so a mapped buffer can serve bytes between its
  // logical length and the end of its file.
  TOVLEX_CHECK(start <= end && end <= held(), "MmapBytes range out of bounds");
  if (start == end) return {};
  const std::byte* base = mapped_ ? file_.addr : heap_.data();
  return {reinterpret_cast<const std::uint8_t*>(base) + start,
          static_cast<std::size_t>(end - start)};
}

std::vector<std::uint8_t> MmapBytes::to_vec() const {
  auto s = as_slice();
  return {s.begin(), s.end()};
}

bool MmapBytes::overwrite_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (mapped_) return false;
  std::uint64_t k = bytes.size();
  // Testing `offset` first keeps the subtraction from wrapping. With 10 bytes held, 3 bytes at
  // offset 8 are refused because only 2 remain; the buffer is never extended here.
  if (offset > heap_.size() || k > heap_.size() - offset) return false;
  if (k > 0) std::memcpy(heap_.data() + offset, bytes.data(), static_cast<std::size_t>(k));
  return true;
}

void MmapBytes::spill_to_file(std::string_view path) {
  if (mapped_) return;
  // If creating the file throws, the heap contents and the flag are untouched and the buffer goes
  // on working as before.
  mmap_detail::MappedFile f = mmap_detail::MappedFile::create_from(
      path, heap_.data(), heap_.size(), 1, mmap_detail::kMinMappedBytes);
  file_ = std::move(f);
  mapped_ = true;
  // Swapping with an empty temporary frees the heap block at once; merely setting its length to
  // zero would keep the memory.
  mmap_detail::HeapBlock().swap(heap_);
}

// ---- MmapStrings -------------------------------------------------------------------------

std::optional<std::string_view> MmapStrings::get(std::uint64_t i) const {
  std::uint64_t n = offsets.len();
  // N strings need N + 1 offsets, so 3 offsets hold strings 0 and 1, and index 2 gives nullopt.
  // The zero test comes first because `n - 1` would wrap around.
  if (n == 0 || i >= n - 1) return std::nullopt;
  std::uint64_t s = offsets.get(i);
  std::uint64_t e = offsets.get(i + 1);
  // An empty string is answered without touching `data`. Offsets that run backwards or past the
  // held bytes fail the check in range().
  if (s == e) return std::string_view();
  auto r = data.range(s, e);
  return std::string_view(reinterpret_cast<const char*>(r.data()), r.size());
}

}  // namespace tovlex

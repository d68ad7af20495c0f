#include "engine/io/ntriples/column_builder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/mapped_column_store.h"
#include "engine/graph/storage/overflow_store.h"
#include "engine/graph/storage/string_id_marks.h"
#include "engine/io/file/disk/metadata_sidecars.h"
#include "engine/io/ntriples/disk_phases.h"
#include "engine/io/file/disk/unified_columns.h"
#include "engine/io/ntriples/load_records.h"
#include "engine/util/alloc.h"
#include "engine/util/error.h"
#include "engine/util/file_mappings.h"
#include "engine/util/parallel.h"
#include "engine/util/thread_job.h"
#include "engine/util/utf8.h"
#include "engine/util/zstd_frame.h"
#include "engine/util/thread_start.h"

namespace tovlex::ntriples::column_builder {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

constexpr std::uint64_t align8(std::uint64_t n) noexcept { return (n + 7) & ~std::uint64_t{7}; }

constexpr std::uint64_t kDefaultFlushBytes = std::uint64_t{2} << 30;
constexpr std::uint64_t kUpdateEvery = 250000;
constexpr std::uint64_t kDebugEvery = 10000000;

std::uint32_t cell_width(ColumnKind k) noexcept {
  switch (k) {
    case ColumnKind::Int64:
    case ColumnKind::Float64: return 8;
    case ColumnKind::UniqueId:
    case ColumnKind::Date: return 4;
    case ColumnKind::Bool: return 1;
    case ColumnKind::String: return 0;
  }
  return 0;
}

template <class T>
void put(std::uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

template <class T>
void append(std::vector<std::uint8_t>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

// Copies `s` into a string region at `cursor` and records the row's end offset; a string that
// would not fit the rest of its region is not copied and leaves the row null.
bool write_string(FileBytes f, const RegionMeta& data, const RegionMeta& offsets,
                  const RegionMeta& nulls, std::uint64_t& cursor, std::uint32_t row,
                  std::string_view s) noexcept {
  if (cursor + s.size() > data.len) return false;
  if (8ull * row + 8 > offsets.len || row >= nulls.len) return false;
  if (!s.empty()) std::memcpy(f.data + data.offset + cursor, s.data(), s.size());
  cursor += s.size();
  put<std::uint64_t>(f.data + offsets.offset + 8ull * row, cursor);
  f.data[nulls.offset + row] = 0;
  return true;
}

// One overflow cell for a value of a sparse property.
void append_overflow_cell(std::vector<std::uint8_t>& bag, std::uint64_t key, const Value& v) {
  if (OverflowStore::append_cell(bag, InternedKey(key), v)) return;
  if (v.is_point()) {
    std::string text = format_float_shortest(v.as_point().lat);
    text.push_back(',');
    append_float_shortest(text, v.as_point().lon);
    if (OverflowStore::append_cell(bag, InternedKey(key), Value::string(text))) return;
  } else if (v.is_timestamp()) {
    // The cell keeps whole seconds, rounded toward zero.
    const Timestamp& t = v.as_timestamp();
    append<std::uint64_t>(bag, key);
    bag.push_back(7);
    append<std::int64_t>(bag, std::int64_t{t.date.days} * 86400 + t.seconds);
    return;
  }
  append<std::uint64_t>(bag, key);
  bag.push_back(0);
}

void debug_line(bool debug, std::string_view text) {
  if (debug) log_line(fmt::format("  {}", text));
}

std::string cut_name(const std::string& name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

[[noreturn]] void os_error(const std::string& what, const std::string& path) {
  const int err = errno;
  throw EngineError::io(what, path, err);
}

// The writable shared mapping of columns.bin while phase 1b fills it.
class WritableFile {
 public:
  WritableFile(const std::string& path, std::uint64_t len) : path_(path) {
    // A new file every load: a file some store still maps is never truncated under it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) os_error("creating", path);
    int rc = 0;
    do rc = ::ftruncate(fd_, static_cast<off_t>(len));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) os_error("sizing", path);
    if (len > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
      throw EngineError::file_io("memory map length overflows isize", IoKind::InvalidInput);
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) os_error("mapping", path);
    map_ = static_cast<std::uint8_t*>(p);
    len_ = len;
  }
  ~WritableFile() {
    unmap();
    if (fd_ >= 0) ::close(fd_);
  }
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  FileBytes bytes() const noexcept { return {map_, len_, true}; }
  void unmap() noexcept {
    if (map_ != nullptr) unmap_file_mapping(map_, len_);
    map_ = nullptr;
  }
  // Appends `bytes` at `offset` (past the mapped length) after growing the file to `new_len`.
  void grow(std::uint64_t new_len) {
    int rc = 0;
    do rc = ::ftruncate(fd_, static_cast<off_t>(new_len));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) os_error("sizing", path_);
  }
  void write_at(std::uint64_t offset, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
      if (w < 0) {
        if (errno == EINTR) continue;
        os_error("writing", path_);
      }
      p += w;
      offset += static_cast<std::uint64_t>(w);
      n -= static_cast<std::size_t>(w);
    }
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) os_error("closing", path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::uint64_t len_ = 0;
};

// The replay's estimate of an entry read from its payload without building its values: the
// length of a String id, title or property value is its encoded length. Values of the nested
// variants are read to be stepped over. None when the payload does not walk (its decode then
// gives the codec's error).
std::optional<std::uint64_t> payload_estimate(binary_codec::ByteView payload) {
  try {
    binary_codec::Reader r(payload);
    // The string length of one value, or 0.
    auto step = [&r, payload]() -> std::uint64_t {
      const std::size_t at = r.position();
      switch (static_cast<ValueTag>(r.variant())) {
        case ValueTag::String: {
          const std::uint64_t n = r.len();
          r.raw(n);
          return n;
        }
        case ValueTag::UniqueId:
        case ValueTag::NodeRef: r.u32(); return 0;
        case ValueTag::Int64: r.u64(); return 0;
        case ValueTag::Float64: r.raw(8); return 0;
        case ValueTag::Boolean: r.u8(); return 0;
        case ValueTag::Point: r.raw(16); return 0;
        case ValueTag::Null: return 0;
        case ValueTag::DateTime:
        case ValueTag::Timestamp: r.raw(r.len()); return 0;
        default: {
          binary_codec::Reader again(payload.subspan(at));
          binary_codec::read_value(again);
          r.raw(again.position());
          return 0;
        }
      }
    };
    std::uint64_t n = 100 + step();
    n += step();
    const std::uint64_t count = r.len();
    for (std::uint64_t i = 0; i < count; ++i) {
      r.u64();
      n += 16 + step();
    }
    if (!r.at_end()) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Entries of one type waiting to be written, undecoded: per entry the node index (u32), the
// payload length (u32) and the payload. Blocks of a fixed size rather than one growing array:
// a buffer never copies what it holds and never reserves twice its size.
struct TypeBuffer {
  static constexpr std::size_t kBlock = 256 * 1024;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;     // held in the blocks
  std::uint64_t estimate = 0;  // the replay's estimate of the entries

  void append(std::uint32_t node, std::span<const std::uint8_t> payload) {
    const std::size_t need = 8 + payload.size();
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < need) {
      blocks.emplace_back();
      blocks.back().reserve(std::max(kBlock, need));
    }
    std::vector<std::uint8_t>& b = blocks.back();
    const auto len = static_cast<std::uint32_t>(payload.size());
    std::uint8_t head[8];
    std::memcpy(head, &node, 4);
    std::memcpy(head + 4, &len, 4);
    b.insert(b.end(), head, head + 8);
    b.insert(b.end(), payload.begin(), payload.end());
    ++entries;
    bytes += need;
  }
};

// The log read through buffers of its own, filled on a thread of its own: an entry is read in
// several small pieces (its head, its length, its payload), the decompressor is far cheaper
// asked for a large piece at once, and decompressing is as much work as everything done with
// the bytes after it. The log's bytes and failures come in the same order as unbuffered.
// Dropping the source stops and joins its thread.
class BufferedLog : public property_log::ByteSource {
 public:
  explicit BufferedLog(std::unique_ptr<property_log::ByteSource> in) : in_(std::move(in)) {
    thread_ = start_thread("a buffered log reader", [this] { run(); });
  }
  ~BufferedLog() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  BufferedLog(const BufferedLog&) = delete;
  BufferedLog& operator=(const BufferedLog&) = delete;

  std::size_t read(std::uint8_t* out, std::size_t size) override {
    if (size == 0) return 0;
    if (at_ == current_.bytes.size()) {
      if (current_.last) {
        if (current_.failure) std::rethrow_exception(std::exchange(current_.failure, nullptr));
        return 0;
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !filled_.empty() || lost_; });
      if (filled_.empty()) throw std::bad_alloc();  // a chunk could not be handed on
      current_ = std::move(filled_.front());
      filled_.pop_front();
      at_ = 0;
      cv_.notify_all();
      if (current_.bytes.empty()) return read(out, size);
    }
    const std::size_t n = std::min(size, current_.bytes.size() - at_);
    std::memcpy(out, current_.bytes.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  // A few buffers of a quarter megabyte: as cheap to fill as larger ones, and the memory the
  // read ahead takes stays near the megabyte one buffer read in place took.
  static constexpr std::size_t kBuffer = std::size_t{256} << 10;
  static constexpr std::size_t kAhead = 4;
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::exception_ptr failure;
    bool last = false;  // the end of the log, or its failure
  };

  void run() noexcept {
    for (bool last = false; !last;) {
      Chunk c;
      try {
        c.bytes.resize(kBuffer);
        const std::size_t n = in_->read(c.bytes.data(), c.bytes.size());
        c.bytes.resize(n);
        c.last = n == 0;
      } catch (...) {
        c.bytes.clear();
        c.failure = std::current_exception();
        c.last = true;
      }
      last = c.last;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || filled_.size() < kAhead; });
      if (stop_) return;
      try {
        filled_.push_back(std::move(c));
      } catch (...) {
        lost_ = true;
        last = true;
      }
      cv_.notify_all();
    }
  }

  std::unique_ptr<property_log::ByteSource> in_;
  // Read by the consumer only.
  Chunk current_;
  std::size_t at_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> filled_;
  bool stop_ = false;
  bool lost_ = false;
  std::thread thread_;
};

// Entries of the log read ahead on threads of their own: the head, the payload and its
// estimate of each entry the replay keeps, in pieces of about a megabyte, in log order. A
// failure of the read comes after the entries before it, as it would reading in place; so does
// a payload that does not walk, once the replay decodes it. Dropping the reader stops and joins
// its threads.
class LogReadAhead {
 public:
  struct Entry {
    std::uint64_t key = 0;
    std::uint32_t ordinal = 0;
    std::uint64_t estimate = 0;
    std::span<const std::uint8_t> payload;
  };
  static constexpr std::uint64_t kUnwalked = std::numeric_limits<std::uint64_t>::max();
  struct Piece {
    std::vector<std::uint8_t> bytes;  // per entry: key, ordinal, length, estimate, payload
    std::exception_ptr failure;
    bool last = false;

    // Fills in the estimate of every entry; an entry whose payload does not walk takes
    // kUnwalked.
    void measure() noexcept {
      for (std::uint8_t *p = bytes.data(), *end = p + bytes.size(); p < end;) {
        std::uint32_t len;
        std::memcpy(&len, p + 12, 4);
        const std::optional<std::uint64_t> walked = payload_estimate({p + 24, len});
        const std::uint64_t estimate = walked ? *walked : kUnwalked;
        std::memcpy(p + 16, &estimate, 8);
        p += 24 + len;
      }
    }

    template <class F>
    void for_each(F&& f) const {
      const std::uint8_t* p = bytes.data();
      const std::uint8_t* end = p + bytes.size();
      while (p < end) {
        Entry e;
        std::uint32_t len;
        std::memcpy(&e.key, p, 8);
        std::memcpy(&e.ordinal, p + 8, 4);
        std::memcpy(&len, p + 12, 4);
        std::memcpy(&e.estimate, p + 16, 8);
        e.payload = {p + 24, len};
        f(e);
        p += 24 + len;
      }
    }
  };

  // `accept` maps an entry's group key to the key it is kept under, or none to drop it.
  LogReadAhead(std::unique_ptr<property_log::ByteSource> in,
               std::function<std::optional<std::uint64_t>(std::uint64_t)> accept)
      : in_(std::move(in)), accept_(std::move(accept)) {
    try {
      for (std::thread& m : measurers_)
        m = start_thread("a log read-ahead's measurer", [this] { measure_run(); });
      thread_ = start_thread("a log read-ahead", [this] { run(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~LogReadAhead() { stop(); }
  LogReadAhead(const LogReadAhead&) = delete;
  LogReadAhead& operator=(const LogReadAhead&) = delete;

  // The next piece; the one marked last ends the log (or holds its failure).
  Piece next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || lost_; });
    if (ready_.empty()) throw std::bad_alloc();  // the last piece could not be handed on
    Piece p = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return p;
  }

 private:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
  static constexpr std::size_t kAhead = 4;

  void stop() noexcept {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (std::thread& m : measurers_)
      if (m.joinable()) m.join();
  }

  // Hands a piece read to the measuring thread; false once the reader is dropped.
  bool hand_on(Piece&& p) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || read_.size() < kAhead; });
    if (stop_) return false;
    read_.push_back(std::move(p));
    cv_.notify_all();
    return true;
  }

  // Measures the pieces read on threads of their own (walking the payloads is as much work as
  // reading them), each piece whole on one of them, and hands them on to next() in the order
  // they were read. A piece that cannot be handed on ends the stream after the pieces before it.
  void measure_run() {
    try {
      for (;;) {
        Piece p;
        std::uint64_t seq = 0;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stop_ || lost_ || read_all_ || !read_.empty(); });
          if (stop_ || lost_ || read_.empty()) return;
          p = std::move(read_.front());
          read_.pop_front();
          seq = taken_++;
          if (p.last) read_all_ = true;
          cv_.notify_all();
        }
        p.measure();
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || lost_ || (handed_ == seq && ready_.size() < kAhead); });
        if (stop_ || lost_) return;
        ready_.push_back(std::move(p));
        ++handed_;
        cv_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      lost_ = true;
      cv_.notify_all();
    }
  }

  void run() {
    Piece piece;
    try {
      std::vector<std::uint8_t> payload;
      piece.bytes.reserve(kPieceBytes + kPieceBytes / 4);
      // The log holds a few groups, each asked about once.
      absl::flat_hash_map<std::uint64_t, std::optional<std::uint64_t>> accepted;
      while (std::optional<property_log::RawEntryHead> head = property_log::read_raw_entry(*in_, payload)) {
        auto [known, fresh] = accepted.try_emplace(head->group_key);
        if (fresh) known->second = accept_(head->group_key);
        const std::optional<std::uint64_t> key = known->second;
        if (!key) continue;
        std::uint8_t entry_head[24] = {};
        const auto len = static_cast<std::uint32_t>(payload.size());
        std::memcpy(entry_head, &*key, 8);
        std::memcpy(entry_head + 8, &head->ordinal, 4);
        std::memcpy(entry_head + 12, &len, 4);
        piece.bytes.insert(piece.bytes.end(), entry_head, entry_head + sizeof entry_head);
        piece.bytes.insert(piece.bytes.end(), payload.begin(), payload.end());
        if (piece.bytes.size() >= kPieceBytes) {
          if (!hand_on(std::move(piece))) return;
          piece = Piece{};
          piece.bytes.reserve(kPieceBytes + kPieceBytes / 4);
        }
      }
    } catch (...) {
      piece.failure = std::current_exception();
    }
    in_.reset();
    piece.last = true;
    try {
      hand_on(std::move(piece));
    } catch (...) {
      std::lock_guard lock(mu_);
      lost_ = true;
      cv_.notify_all();
    }
  }

  std::unique_ptr<property_log::ByteSource> in_;
  std::function<std::optional<std::uint64_t>(std::uint64_t)> accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> read_, ready_;  // read and not yet measured; measured
  bool stop_ = false;
  bool lost_ = false;
  // Pieces taken from read_ and handed to ready_ so far; whether the last one was taken.
  std::uint64_t taken_ = 0, handed_ = 0;
  bool read_all_ = false;
  static constexpr std::size_t kMeasurers = 2;
  std::thread thread_;
  std::thread measurers_[kMeasurers];
};

// A job running on a thread of its own, with what it works on; settle() waits for it and
// rethrows its failure. Dropped, it waits for the job and forgets the failure (the caller is
// already failing).
template <class Job>
class FlushInFlight {
 public:
  // Runs `work` (which reads and writes *job) once the job before it is settled.
  void start(std::unique_ptr<Job> job, std::function<void()> work) {
    settle();
    job_ = std::move(job);
    thread_.start(std::move(work));
  }
  void settle() {
    const std::exception_ptr failure = thread_.wait();
    job_.reset();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  std::unique_ptr<Job> job_;
  // Last: waited for before the job it works on goes.
  ThreadJob thread_;
};

void release_pages(FileBytes f) noexcept {
  if (f.mapped && f.len > 0) ::madvise(f.data, f.len, MADV_DONTNEED);
}

}  // namespace

Layout plan_layout(const StatsMap& stats) {
  Layout out;
  std::uint64_t end = 0;
  auto place = [&](std::uint64_t len) {
    const RegionMeta r{align8(end), len};
    end = r.offset + len;
    return r;
  };
  auto behind = [&](std::uint64_t len) {
    const RegionMeta r{end, len};
    end += len;
    return r;
  };
  for (const auto& [name, st] : stats) {
    TypeColumnLayout t;
    const std::uint64_t R = st.rows;
    t.rows = st.rows;
    t.id_is_string = st.id_is_string;
    if (!st.id_is_string) t.id_data = place(4 * R);
    t.id_nulls = place(R);
    out.nulls.push_back(t.id_nulls);
    if (st.id_is_string) {
      t.id_str_data = place(st.id_bytes + st.unique_id_bytes);
      t.id_str_offsets = place(8 * R);
    }
    t.title_data = place(st.title_bytes);
    t.title_offsets = place(8 * R);
    t.title_nulls = behind(R);
    out.nulls.push_back(t.title_nulls);
    std::vector<std::uint64_t> keys;
    keys.reserve(st.props.size());
    for (const auto& [k, p] : st.props) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const std::uint64_t k : keys) {
      const PropertyStats& p = st.props.at(k);
      const bool sparse = R == 0 || p.mixed ||
                          static_cast<double>(p.count) / static_cast<double>(R) < 0.05;
      if (sparse) {
        t.sparse.insert(k);
        ++out.sparse;
        continue;
      }
      ++out.dense;
      ColumnSlot slot{p.kind, 0};
      if (p.kind == ColumnKind::String) {
        StringColumnLayout c;
        c.data = place(p.str_bytes);
        c.offsets = place(8 * R);
        c.nulls = behind(R);
        out.nulls.push_back(c.nulls);
        slot.index = static_cast<std::uint32_t>(t.strings.size());
        t.strings.push_back(c);
      } else {
        FixedColumnLayout c;
        c.kind = p.kind;
        c.data = place(R * cell_width(p.kind));
        c.nulls = place(R);
        out.nulls.push_back(c.nulls);
        slot.index = static_cast<std::uint32_t>(t.fixed.size());
        t.fixed.push_back(c);
      }
      t.columns.emplace_back(k, slot);
      t.column_map.emplace(k, slot);
    }
    if (!t.sparse.empty()) {
      ++out.types_with_sparse;
      t.overflow_offsets.reserve(R + 1);
    }
    out.types.emplace(name, std::move(t));
  }
  out.file_len = std::max<std::uint64_t>(align8(end), 8);
  return out;
}

std::uint64_t entry_estimate(const PropertyLogEntry& e) noexcept {
  std::uint64_t n = 100;
  if (e.id.is_string()) n += e.id.as_str().size();
  if (e.title.is_string()) n += e.title.as_str().size();
  for (const auto& [k, v] : e.properties) {
    n += 16;
    if (v.is_string()) n += v.as_str().size();
  }
  return n;
}

std::uint64_t flush_threshold(const char* env) noexcept {
  if (env == nullptr) return kDefaultFlushBytes;
  std::string_view s(env);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultFlushBytes;
  std::uint64_t mb = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return kDefaultFlushBytes;
    if (mb > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return kDefaultFlushBytes;
    mb = mb * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (mb > std::numeric_limits<std::uint64_t>::max() / 1048576) return kDefaultFlushBytes;
  return mb * 1048576;
}

namespace {

// Where a run of a type's rows writes: the row its first entry takes, the next free byte of
// every string region, and the overflow bags it appends to. A type's runs written one after
// the other share the type's own cursor; runs written side by side each start where the runs
// before them end.
struct RowCursor {
  std::uint32_t next_row = 0;
  std::uint64_t id = 0, title = 0;
  std::vector<std::uint64_t> strings;  // by string column
  std::vector<std::uint8_t>* overflow_data = nullptr;
  std::vector<std::uint64_t>* overflow_offsets = nullptr;
};

RowCursor cursor_of(TypeColumnLayout& t) {
  RowCursor c{t.next_row, t.id_cursor, t.title_cursor, {}, &t.overflow_data, &t.overflow_offsets};
  c.strings.reserve(t.strings.size());
  for (const StringColumnLayout& sc : t.strings) c.strings.push_back(sc.cursor);
  return c;
}

void store_cursor(TypeColumnLayout& t, const RowCursor& c) {
  t.next_row = c.next_row;
  t.id_cursor = c.id;
  t.title_cursor = c.title;
  for (std::size_t i = 0; i < t.strings.size(); ++i) t.strings[i].cursor = c.strings[i];
}

std::uint64_t write_rows(const TypeColumnLayout& t, RowCursor& c,
                         std::vector<PropertyLogEntry>& batch, FileBytes f, RowPairs& pairs) {
  const bool has_sparse = !t.sparse.empty();
  std::vector<std::uint8_t> bag;
  std::uint64_t estimate = 0;
  for (PropertyLogEntry& e : batch) {
    estimate += entry_estimate(e);
    const std::uint32_t r = c.next_row++;
    pairs.emplace_back(e.ordinal, r);
    // Rows past the planned count (statistics that undercount the log) have no cells to take.
    const bool in_plan = r < t.rows;
    if (in_plan) {
      if (t.id_is_string) {
        if (e.id.is_string()) {
          write_string(f, t.id_str_data, t.id_str_offsets, t.id_nulls, c.id, r, e.id.as_str());
        } else if (e.id.is_unique_id() &&
                   write_string(f, t.id_str_data, t.id_str_offsets, t.id_nulls, c.id, r,
                                unique_id_text(e.id.as_unique_id()))) {
          // A numbered id among texts keeps its number, marked in its null byte.
          f.data[t.id_nulls.offset + r] = kUniqueIdInStringIds;
        }
      } else if (e.id.is_unique_id()) {
        put<std::uint32_t>(f.data + t.id_data.offset + 4ull * r, e.id.as_unique_id());
        f.data[t.id_nulls.offset + r] = 0;
      }
      if (e.title.is_string())
        write_string(f, t.title_data, t.title_offsets, t.title_nulls, c.title, r, e.title.as_str());
    }
    std::uint16_t cells = 0;
    if (has_sparse) {
      c.overflow_offsets->push_back(c.overflow_data->size());
      bag.assign(2, 0);
    }
    for (const auto& [key, v] : e.properties) {
      if (v.is_null()) continue;
      const std::uint64_t k = key.as_u64();
      if (has_sparse && t.sparse.contains(k)) {
        if (cells == 0xFFFF) continue;  // a bag's count is 16 bits
        append_overflow_cell(bag, k, v);
        ++cells;
        continue;
      }
      if (!in_plan) continue;
      auto col = t.column_map.find(k);
      if (col == t.column_map.end()) continue;
      const ColumnSlot slot = col->second;
      if (slot.kind == ColumnKind::String) {
        const StringColumnLayout& sc = t.strings[slot.index];
        if (v.is_string())
          write_string(f, sc.data, sc.offsets, sc.nulls, c.strings[slot.index], r, v.as_str());
        continue;
      }
      const FixedColumnLayout& fc = t.fixed[slot.index];
      std::uint8_t* cell = f.data + fc.data.offset;
      bool wrote = true;
      switch (fc.kind) {
        case ColumnKind::Int64:
          if (v.is_int64()) put<std::int64_t>(cell + 8ull * r, v.as_int64());
          else wrote = false;
          break;
        case ColumnKind::Float64:
          if (v.is_float64()) put<double>(cell + 8ull * r, v.as_float64());
          else if (v.is_int64()) put<double>(cell + 8ull * r, static_cast<double>(v.as_int64()));
          else wrote = false;
          break;
        case ColumnKind::UniqueId:
          if (v.is_unique_id()) put<std::uint32_t>(cell + 4ull * r, v.as_unique_id());
          else wrote = false;
          break;
        case ColumnKind::Bool:
          if (v.is_boolean()) cell[r] = v.as_bool() ? 1 : 0;
          else wrote = false;
          break;
        case ColumnKind::Date:
          if (v.is_date_time()) put<std::int32_t>(cell + 4ull * r, v.as_date().days);
          else wrote = false;
          break;
        case ColumnKind::String: wrote = false; break;
      }
      if (wrote) f.data[fc.nulls.offset + r] = 0;
    }
    if (has_sparse) {
      put<std::uint16_t>(bag.data(), cells);
      c.overflow_data->insert(c.overflow_data->end(), bag.begin(), bag.end());
    }
  }
  return estimate;
}

// What one block of a type's buffered entries adds to the type's cursors: its entries and the
// bytes its strings take in the id, the title and every string column, as write_rows would
// copy them when every string fits. None when an entry does not walk to its end.
struct BlockTally {
  std::uint32_t entries = 0;
  std::uint64_t id = 0, title = 0;
  std::vector<std::uint64_t> strings;
};

std::optional<BlockTally> tally_block(const TypeColumnLayout& t, const std::vector<std::uint8_t>& block) {
  BlockTally out;
  out.strings.assign(t.strings.size(), 0);
  const std::uint8_t* p = block.data();
  const std::uint8_t* end = p + block.size();
  try {
    while (p < end) {
      std::uint32_t len;
      std::memcpy(&len, p + 4, 4);
      const binary_codec::ByteView payload(p + 8, len);
      binary_codec::Reader r(payload);
      // Steps over one value; the byte length of a String, else 0.
      auto step = [&r, payload]() -> std::uint64_t {
        const std::size_t at = r.position();
        if (static_cast<ValueTag>(r.variant()) == ValueTag::String) {
          const std::uint64_t n = r.len();
          r.raw(n);
          return n;
        }
        binary_codec::Reader again(payload.subspan(at));
        binary_codec::read_value(again);
        r.raw(at + again.position() - r.position());
        return 0;
      };
      if (t.id_is_string) {
        // A numbered id among texts takes the bytes of its number.
        const std::size_t at = r.position();
        binary_codec::Reader again(payload.subspan(at));
        const Value id = binary_codec::read_value(again);
        r.raw(again.position());
        if (id.is_string()) out.id += id.as_str().size();
        else if (id.is_unique_id()) out.id += unique_id_text(id.as_unique_id()).size();
      } else {
        step();
      }
      out.title += step();
      const std::uint64_t count = r.len();
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t key = r.u64();
        const std::uint64_t n = step();
        if (n == 0) continue;
        auto col = t.column_map.find(key);
        if (col != t.column_map.end() && col->second.kind == ColumnKind::String)
          out.strings[col->second.index] += n;
      }
      if (!r.at_end()) return std::nullopt;
      ++out.entries;
      p += 8 + len;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// The entries of one buffered block, decoded.
std::vector<PropertyLogEntry> decode_block(std::uint64_t key, const std::vector<std::uint8_t>& block) {
  std::vector<PropertyLogEntry> slice;
  const std::uint8_t* p = block.data();
  const std::uint8_t* end = p + block.size();
  while (p < end) {
    std::uint32_t node, len;
    std::memcpy(&node, p, 4);
    std::memcpy(&len, p + 4, 4);
    slice.push_back(property_log::decode_entry({key, node}, {p + 8, len}));
    p += 8 + len;
  }
  return slice;
}

}  // namespace

std::uint64_t write_type_batch(const std::string& type, std::vector<PropertyLogEntry>& batch,
                               LayoutMap& layouts, FileBytes f, RowPairs& pairs) {
  if (layouts.empty() || batch.empty()) return 0;
  auto it = layouts.find(type);
  if (it == layouts.end()) return 0;
  TypeColumnLayout& t = it->second;
  RowCursor c = cursor_of(t);
  const std::uint64_t estimate = write_rows(t, c, batch, f, pairs);
  store_cursor(t, c);
  return estimate;
}

void repair_offsets(const LayoutMap& layouts, FileBytes f) {
  auto walk = [&](const RegionMeta& r) {
    const std::uint64_t n = r.len / 8;
    std::uint8_t* p = f.data + r.offset;
    std::uint64_t prev = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t v;
      std::memcpy(&v, p + 8 * i, 8);
      if (v == 0 && i > 0) put<std::uint64_t>(p + 8 * i, prev);
      else prev = v;
    }
  };
  // Each region on its own: they are disjoint, so they are walked side by side on the pool.
  std::vector<RegionMeta> regions;
  for (const auto& [name, t] : layouts) {
    regions.push_back(t.title_offsets);
    if (t.id_is_string) regions.push_back(t.id_str_offsets);
    for (const StringColumnLayout& c : t.strings) regions.push_back(c.offsets);
  }
  parallel::for_each_chunk(regions.size(), 1, [&](const parallel::Chunk& c) {
    for (std::size_t i = c.begin; i < c.end; ++i) walk(regions[i]);
  });
}

std::optional<RowPairs> replay_property_log(const ReplayContext& ctx, LayoutMap& layouts,
                                            FileBytes file) {
  const Clock::time_point start = Clock::now();
  std::uint64_t total = 0;
  if (ctx.stats)
    for (const auto& [name, st] : *ctx.stats) total += st.rows;
  const StringInterner& interner = ctx.graph->interner;

  absl::flat_hash_set<std::uint64_t> keep;
  for (const auto& [name, layout] : layouts) {
    const InternedKey k = InternedKey::from_name(name);
    if (const std::string* known = interner.find(k); known && *known == name) keep.insert(k.as_u64());
  }
  absl::flat_hash_map<std::uint64_t, std::uint64_t> rename;
  if (ctx.renames)
    for (const auto& [old_name, new_name] : *ctx.renames) {
      const InternedKey a = InternedKey::from_name(old_name), b = InternedKey::from_name(new_name);
      const std::string* an = interner.find(a);
      const std::string* bn = interner.find(b);
      if (an && bn && *an == old_name && *bn == new_name) rename[a.as_u64()] = b.as_u64();
    }
  const std::uint64_t threshold = flush_threshold(std::getenv("TOVLEX_FLUSH_MB"));

  std::unique_ptr<property_log::ByteSource> in =
      std::make_unique<BufferedLog>(property_log::open_log(ctx.log_path));
  absl::flat_hash_map<std::uint64_t, TypeBuffer> buffers;
  RowPairs pairs;
  std::uint64_t count = 0, running = 0;
  // Bytes the buffers being filled hold. Beside the estimate's threshold, the buffers never
  // hold more than kHoldBytes: a buffer's flush gives the same rows whenever it comes, and a
  // large mapped load should not keep the whole log in memory on the way. Those being filled
  // and those of the flush under way beside them hold at most half of it each.
  std::uint64_t held = 0;
  constexpr std::uint64_t kHoldBytes = std::uint64_t{24} << 20;
  constexpr std::uint64_t kReleaseEvery = std::uint64_t{16} << 20;
  auto name_of = [&](std::uint64_t key) -> const std::string& {
    const std::string* name = interner.find(InternedKey(key));
    if (name == nullptr)
      throw InternalError("column build", fmt::format("InternedKey {} not found in StringInterner ({} entries)", key,
                                      interner.size()));
    return *name;
  };
  // Pages of the mapping written since they were last handed back, counted over every thread
  // that writes; whoever passes the mark hands them back.
  std::atomic<std::uint64_t> shared_dirty{0};
  auto note_written = [&](std::uint64_t written) {
    const std::uint64_t now = shared_dirty.fetch_add(written, std::memory_order_relaxed) + written;
    if (now >= kReleaseEvery) {
      std::uint64_t seen = now;
      if (shared_dirty.compare_exchange_strong(seen, 0, std::memory_order_relaxed)) release_pages(file);
    }
  };
  // Marks every cell of a type null before its first rows are written, when the file comes
  // without: the first flush of each type does it, beside the reading of the log.
  auto set_nulls = [&](TypeColumnLayout& t) {
    if (!ctx.fill_nulls || t.nulls_set) return;
    std::uint64_t bytes = 0;
    auto fill = [&](const RegionMeta& r) {
      if (r.len != 0) std::memset(file.data + r.offset, 0xFF, r.len);
      bytes += r.len;
    };
    fill(t.id_nulls);
    fill(t.title_nulls);
    for (const FixedColumnLayout& c : t.fixed) fill(c.nulls);
    for (const StringColumnLayout& c : t.strings) fill(c.nulls);
    t.nulls_set = true;
    note_written(bytes);
  };
  // Writes one buffer. When every row of it has a planned place and every string fits its
  // region (as the statistics promise), where each block starts is known from the blocks
  // before it, so the blocks are decoded and written side by side on the pool, each into rows
  // and string bytes of its own; their row pairs and overflow bags then join in block order,
  // which gives the bytes of writing them one after another.
  auto flush_side_by_side = [&](const std::string& name, std::uint64_t key, TypeBuffer& buffer,
                                RowPairs& out) -> std::optional<std::uint64_t> {
    auto it = layouts.find(name);
    if (it == layouts.end() || buffer.blocks.size() < 2) return std::nullopt;
    TypeColumnLayout& t = it->second;
    std::vector<std::optional<BlockTally>> tallies = parallel::collect(
        buffer.blocks.size(), [&](std::size_t i) { return tally_block(t, buffer.blocks[i]); });
    std::vector<RowCursor> starts;
    starts.reserve(tallies.size());
    RowCursor at = cursor_of(t);
    for (const std::optional<BlockTally>& b : tallies) {
      if (!b) return std::nullopt;
      starts.push_back(at);
      at.next_row += b->entries;
      at.id += b->id;
      at.title += b->title;
      for (std::size_t c = 0; c < at.strings.size(); ++c) at.strings[c] += b->strings[c];
      if (at.next_row > t.rows || at.next_row < starts.back().next_row) return std::nullopt;
    }
    // A string region, its offsets and its null bytes hold every planned row and these bytes.
    auto holds = [&](const RegionMeta& data, const RegionMeta& offsets, const RegionMeta& nulls,
                     std::uint64_t bytes) {
      return bytes <= data.len && 8ull * t.rows <= offsets.len && t.rows <= nulls.len;
    };
    if (t.id_is_string && !holds(t.id_str_data, t.id_str_offsets, t.id_nulls, at.id))
      return std::nullopt;
    if (!holds(t.title_data, t.title_offsets, t.title_nulls, at.title)) return std::nullopt;
    for (std::size_t c = 0; c < at.strings.size(); ++c) {
      const StringColumnLayout& sc = t.strings[c];
      if (!holds(sc.data, sc.offsets, sc.nulls, at.strings[c])) return std::nullopt;
    }

    struct Written {
      RowPairs pairs;
      std::vector<std::uint8_t> overflow_data;
      std::vector<std::uint64_t> overflow_offsets;
      std::uint64_t estimate = 0;
      std::exception_ptr failure;
    };
    std::vector<Written> parts = parallel::collect(buffer.blocks.size(), [&](std::size_t i) {
      Written w;
      try {
        std::vector<PropertyLogEntry> slice = decode_block(key, buffer.blocks[i]);
        buffer.blocks[i] = {};
        RowCursor c = std::move(starts[i]);
        c.overflow_data = &w.overflow_data;
        c.overflow_offsets = &w.overflow_offsets;
        w.pairs.reserve(slice.size());
        w.estimate = write_rows(t, c, slice, file, w.pairs);
        slice = {};
        note_written(w.estimate);
      } catch (...) {
        w.failure = std::current_exception();
      }
      return w;
    });
    // The first damaged block in file order is the one reported, as one thread would find it.
    for (const Written& w : parts)
      if (w.failure) std::rethrow_exception(w.failure);
    std::uint64_t size = 0;
    for (Written& w : parts) {
      out.insert(out.end(), w.pairs.begin(), w.pairs.end());
      const std::uint64_t base = t.overflow_data.size();
      for (const std::uint64_t o : w.overflow_offsets) t.overflow_offsets.push_back(base + o);
      t.overflow_data.insert(t.overflow_data.end(), w.overflow_data.begin(), w.overflow_data.end());
      size += w.estimate;
      w = {};
    }
    store_cursor(t, at);
    buffer.blocks.clear();
    return size;
  };
  // Otherwise its blocks are decoded a few at a time on the pool (decoding is most of a
  // block's cost) and written in order by the thread that flushes the type, since each row
  // takes the next row number and string cursor of its type; only those blocks' values exist
  // at once. Most types are flushed side by side and take two; a large type, whose flush
  // outlasts the others', takes eight.
  constexpr std::uint64_t kLargeType = 100000;
  auto flush = [&](const std::string& name, std::uint64_t key, TypeBuffer& buffer, RowPairs& out) {
    if (auto it = layouts.find(name); it != layouts.end()) set_nulls(it->second);
    if (std::optional<std::uint64_t> size = flush_side_by_side(name, key, buffer, out)) return *size;
    const std::size_t kWindow = buffer.entries >= kLargeType ? 8 : 2;
    std::uint64_t size = 0;
    std::vector<std::vector<PropertyLogEntry>> slices;
    for (std::size_t first = 0; first < buffer.blocks.size(); first += kWindow) {
      const std::size_t n = std::min(kWindow, buffer.blocks.size() - first);
      slices = parallel::collect(
          n, [&](std::size_t i) { return decode_block(key, buffer.blocks[first + i]); });
      for (std::size_t i = 0; i < n; ++i) {
        buffer.blocks[first + i] = {};
        const std::uint64_t written = write_type_batch(name, slices[i], layouts, file, out);
        slices[i] = {};
        size += written;
        // Checked per block, so one large type's flush holds no more written pages than a small one's.
        note_written(written);
      }
    }
    return size;
  };
  // The log is read on a thread of its own and its entries measured on another, while this
  // one files them by type.
  auto reader = std::make_unique<LogReadAhead>(
      std::move(in),
      [&](std::uint64_t group) -> std::optional<std::uint64_t> {
        std::uint64_t key = group;
        if (auto r = rename.find(key); r != rename.end()) key = r->second;
        if (!keep.empty() && !keep.contains(key)) return std::nullopt;
        return key;
      });
  // Writes the buffers of several types, given in the order of their names. Each type has
  // regions of its own in the file, so the types are written side by side on the pool; their
  // (node, row) pairs join `pairs` in the order of the names, as one thread would give them.
  // Returns the sum of their estimates.
  auto flush_types = [&](const std::vector<std::pair<std::string, std::uint64_t>>& types,
                         const std::vector<TypeBuffer*>& batches, bool sized) {
    std::vector<std::pair<RowPairs, std::uint64_t>> written =
        parallel::collect(types.size(), [&](std::size_t i) {
          std::pair<RowPairs, std::uint64_t> out;
          out.first.reserve(batches[i]->entries);
          out.second = flush(types[i].first, types[i].second, *batches[i], out.first);
          if (sized)
            debug_line(ctx.debug, fmt::format("Phase 1b: flushed {} ({} entries, {:.1f} MB)",
                                              types[i].first, batches[i]->entries,
                                              static_cast<double>(out.second) / 1048576.0));
          else
            debug_line(ctx.debug, fmt::format("Phase 1b: flushed {} ({} entries, final)",
                                              types[i].first, batches[i]->entries));
          batches[i]->blocks = {};
          return out;
        });
    std::uint64_t size = 0;
    // The pairs of the last buffers are reserved at once; before them the vector grows as it
    // will (a reserve per flush would copy it every time).
    if (!sized) {
      std::size_t total_pairs = pairs.size();
      for (const auto& w : written) total_pairs += w.first.size();
      pairs.reserve(total_pairs);
    }
    for (auto& w : written) {
      pairs.insert(pairs.end(), w.first.begin(), w.first.end());
      size += w.second;
      w = {};
    }
    return size;
  };
  // A flush of the largest buffers runs on a thread of its own while this one goes on filing
  // the entries after it; at most one is under way, and the next waits for it.
  struct Handoff {
    std::vector<std::pair<std::string, std::uint64_t>> chosen;
    std::vector<TypeBuffer> taken;
  };
  FlushInFlight<Handoff> inflight;
  auto settle = [&] { inflight.settle(); };
  // Past the limit, the largest buffers are written until the ones left hold at most half of
  // what the buffers held: a load of many types then stops to write now and then, for many
  // types at once, rather than for a sliver of the largest one at every few entries.
  auto flush_largest = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_size;  // (bytes, key)
    by_size.reserve(buffers.size());
    for (const auto& [key, b] : buffers) by_size.emplace_back(b.bytes, key);
    std::sort(by_size.begin(), by_size.end(), std::greater<>());
    std::vector<std::pair<std::string, std::uint64_t>> chosen;
    std::uint64_t left = held;
    for (const auto& [bytes, key] : by_size) {
      if (!chosen.empty() && left <= held / 2) break;
      chosen.emplace_back(name_of(key), key);
      left = bytes >= left ? 0 : left - bytes;
    }
    std::sort(chosen.begin(), chosen.end());
    std::vector<TypeBuffer> taken;
    taken.reserve(chosen.size());
    for (const auto& [name, key] : chosen) {
      auto it = buffers.find(key);
      taken.push_back(std::move(it->second));
      buffers.erase(it);
    }
    std::uint64_t bytes = 0, size = 0;
    for (const TypeBuffer& b : taken) {
      bytes += b.bytes;
      size += b.estimate;
    }
    running = size >= running ? 0 : running - size;
    held = bytes >= held ? 0 : held - bytes;
    // One flush at a time, in the order they are handed off: each continues its types' rows
    // where the one before it left them.
    auto job = std::make_unique<Handoff>();
    job->chosen = std::move(chosen);
    job->taken = std::move(taken);
    Handoff& h = *job;
    inflight.start(std::move(job), [&h, &flush_types] {
      std::vector<TypeBuffer*> batches;
      batches.reserve(h.taken.size());
      for (TypeBuffer& b : h.taken) batches.push_back(&b);
      flush_types(h.chosen, batches, true);
      h.taken = {};
    });
  };
  bool cancelled = false;
  try {
    for (bool last = false; !last && !cancelled;) {
      LogReadAhead::Piece piece = reader->next();
      last = piece.last;
      piece.for_each([&](const LogReadAhead::Entry& e) {
        if (cancelled) return;
        std::uint64_t estimate = e.estimate;
        // A payload that does not walk is damaged: its decode reports how, after the entries
        // before it.
        if (estimate == LogReadAhead::kUnwalked)
          estimate = entry_estimate(property_log::decode_entry({e.key, e.ordinal}, e.payload));
        TypeBuffer& into = buffers[e.key];
        into.append(e.ordinal, e.payload);
        into.estimate += estimate;
        ++count;
        if (ctx.debug && count % kDebugEvery == 0)
          debug_line(true, fmt::format("Phase 1b: {}/{} entities read ({:.1f}s)", compact_count(count),
                                       compact_count(total), seconds_since(start)));
        if (ctx.on_update && count % kUpdateEvery == 0 && ctx.on_update(count)) {
          cancelled = true;
          return;
        }
        running += estimate;
        held += 8 + e.payload.size();
        if (running > threshold || held > kHoldBytes / 2) flush_largest();
      });
      if (cancelled) break;
      if (piece.failure) std::rethrow_exception(piece.failure);
    }
  } catch (...) {
    // A flush handed off before the failure came first in the log's order: its failure wins.
    settle();
    throw;
  }
  // Likewise for a cancellation.
  settle();
  if (cancelled) return std::nullopt;
  reader.reset();
  // The buffers left at the end, in the order of their types' names, so a file's layout does
  // not depend on hashing.
  std::vector<std::pair<std::string, std::uint64_t>> rest;
  rest.reserve(buffers.size());
  for (const auto& [key, batch] : buffers) rest.emplace_back(name_of(key), key);
  std::sort(rest.begin(), rest.end());
  std::vector<TypeBuffer*> batches;
  batches.reserve(rest.size());
  for (const auto& [name, key] : rest) batches.push_back(&buffers[key]);
  flush_types(rest, batches, false);
  // Types the log holds no entry of.
  for (auto& [name, t] : layouts) set_nulls(t);
  // The values were decoded on pool threads and freed on others: what their allocators keep
  // of them goes back now, before the publication's peak.
  trim_memory();
  release_pages(file);
  for (auto& [name, t] : layouts)
    if (!t.sparse.empty()) t.overflow_offsets.push_back(t.overflow_data.size());
  debug_line(ctx.debug, fmt::format("Phase 1b: write pass done — {} entities ({:.1f}s)",
                                    compact_count(count), seconds_since(start)));
  return pairs;
}

ColumnTypeMeta column_meta_of(const std::string& type, const TypeColumnLayout& t) {
  ColumnTypeMeta m;
  m.type_name = type;
  m.row_count = t.rows;
  m.id_is_string = t.id_is_string;
  m.id_data = t.id_data;
  m.id_nulls = t.id_nulls;
  m.id_str_data = t.id_str_data;
  m.id_str_offsets = t.id_str_offsets;
  m.title_data = t.title_data;
  m.title_offsets = t.title_offsets;
  m.title_nulls = t.title_nulls;
  for (const auto& [key, slot] : t.columns)
    m.col_map.push_back(ColMapEntry{key, std::string(kind_name(slot.kind)), slot.index});
  for (const FixedColumnLayout& c : t.fixed)
    m.fixed_cols.push_back(FixedColMeta{std::string(kind_name(c.kind)), c.data, c.nulls});
  for (const StringColumnLayout& c : t.strings)
    m.str_cols.push_back(StrColMeta{c.data, c.offsets, c.nulls});
  m.overflow_offsets = t.overflow_offsets_region;
  m.overflow_data = t.overflow_data_region;
  m.has_overflow = t.overflow_offsets_region.len != 0;
  return m;
}

void write_columns_meta(const std::string& dir, const std::vector<ColumnTypeMeta>& records,
                        bool debug) {
  const std::string json_path = dir + "/columns_meta.json";
  if (!records.empty()) {
    auto write_file = [](const std::string& path, const void* data, std::size_t n) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) os_error("creating", path);
      const auto* p = static_cast<const std::uint8_t*>(data);
      while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          const int err = errno;
          ::close(fd);
          throw EngineError::io("writing", path, err);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
      }
      if (::close(fd) != 0) os_error("closing", path);
    };
    const std::string json = write_column_meta_compact(records);
    write_file(json_path, json.data(), json.size());
    const std::vector<std::uint8_t> payload = disk_sidecar::encode_column_meta_payload(records);
    if (payload.size() > (std::uint64_t{1} << 31))
      throw EngineError::file_io(fmt::format("payload is {} bytes; limit is {}", payload.size(),
                                             std::uint64_t{1} << 31),
                                 IoKind::InvalidData);
    const std::vector<std::uint8_t> framed = disk_sidecar::frame(payload);
    std::vector<std::uint8_t> packed;
    try {
      packed = zstd_compress_frame(framed, 3);
    } catch (const ZstdFrameError& e) {
      throw EngineError::file_io(e.what(), IoKind::Other);
    }
    write_file(dir + "/columns_meta.bin.zst", packed.data(), packed.size());
  }
  debug_line(debug, fmt::format("Phase 1b: saved columns metadata ({} types) to {}", records.size(),
                                json_path));
}

BuildOutcome build_columns(DirGraph& g, const std::string& log_path, const std::string& column_dir,
                           const StatsMap& stats,
                           const std::vector<std::pair<std::string, std::string>>& renames,
                           bool debug, const std::function<bool(std::uint64_t)>& on_update) {
  const Clock::time_point start = Clock::now();
  Layout layout = plan_layout(stats);
  if (debug) {
    const double gb = static_cast<double>(layout.file_len) / static_cast<double>(1ull << 30);
    debug_line(true, fmt::format("Phase 1b: layout computed — {:.1f} GB for {} types ({:.1f}s)", gb,
                                 layout.types.size(), seconds_since(start)));
    debug_line(true, fmt::format("Phase 1b: columns — {} dense, {} overflow across {} types with "
                                 "sparse (< {}%) cols",
                                 layout.dense, layout.sparse, layout.types_with_sparse, 5));
    std::vector<std::pair<std::uint64_t, const std::string*>> sizes;
    for (const auto& [name, st] : stats) {
      const std::uint64_t R = st.rows;
      std::uint64_t n = (st.id_is_string ? 8 * R + st.id_bytes + st.unique_id_bytes : 4 * R) +
                        9 * R + st.title_bytes;
      for (const auto& [k, p] : st.props) {
        switch (p.kind) {
          case ColumnKind::Int64:
          case ColumnKind::Float64: n += 9 * R; break;
          case ColumnKind::UniqueId:
          case ColumnKind::Date: n += 5 * R; break;
          case ColumnKind::Bool: n += 2 * R; break;
          case ColumnKind::String: n += 9 * R + p.str_bytes; break;
        }
      }
      sizes.emplace_back(n, &name);
    }
    std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < sizes.size() && i < 10; ++i)
      log_line(fmt::format("    {:>8.1f} GB  {:>10}  {}",
                           static_cast<double>(sizes[i].first) / static_cast<double>(1ull << 30),
                           compact_count(stats.at(*sizes[i].second).rows),
                           cut_name(*sizes[i].second, 50)));
    debug_line(true, fmt::format("Phase 1b: creating {:.1f} GB mmap file...", gb));
    std::fflush(stderr);
  }

  const std::string path = column_dir + "/columns.bin";
  std::optional<RowPairs> pairs;
  {
    WritableFile file(path, layout.file_len);
    const FileBytes bytes = file.bytes();
    debug_line(debug, fmt::format("Phase 1b: mmap ready — {:.1f} GB for {} types ({:.1f}s)",
                                  static_cast<double>(layout.file_len) / static_cast<double>(1ull << 30),
                                  layout.types.size(), seconds_since(start)));

    // The replay marks the cells null, type by type, as it goes.
    ReplayContext ctx{log_path, &stats, &renames, &g, debug, on_update, true};
    pairs = replay_property_log(ctx, layout.types, bytes);
    if (!pairs) return BuildOutcome::Cancelled;
    repair_offsets(layout.types, bytes);
    file.unmap();

    // The overflow bags go behind the planned regions.
    std::uint64_t at = layout.file_len;
    std::uint64_t types = 0, keys = 0, data_bytes = 0;
    for (auto& [name, t] : layout.types) {
      if (t.sparse.empty() || t.overflow_data.empty()) continue;
      t.overflow_offsets_region = RegionMeta{align8(at), 8 * t.overflow_offsets.size()};
      t.overflow_data_region = RegionMeta{t.overflow_offsets_region.offset + t.overflow_offsets_region.len,
                                          t.overflow_data.size()};
      at = t.overflow_data_region.offset + t.overflow_data_region.len;
      ++types;
      keys += t.sparse.size();
      data_bytes += t.overflow_data.size();
    }
    if (types > 0) {
      file.grow(at);
      for (auto& [name, t] : layout.types) {
        if (t.overflow_offsets_region.len == 0) continue;
        file.write_at(t.overflow_offsets_region.offset, t.overflow_offsets.data(),
                      t.overflow_offsets_region.len);
        file.write_at(t.overflow_data_region.offset, t.overflow_data.data(), t.overflow_data.size());
        t.overflow_offsets = {};
        t.overflow_data = {};
      }
      debug_line(debug, fmt::format("Phase 1b: overflow bags — {:.1f} MB across {} types, {} sparse "
                                    "cols total",
                                    static_cast<double>(data_bytes) / 1048576.0, types, keys));
    }
    file.close();
  }

  // Assembly: every store reads the one shared, read-only mapping of the finished file.
  const Clock::time_point assembly = Clock::now();
  std::vector<ColumnTypeMeta> records;
  {
    const Arc<ColumnFile> shared = ColumnFile::open(path);
    for (const auto& [name, t] : layout.types) {
      if (!stats.contains(name)) continue;
      ColumnTypeMeta m = column_meta_of(name, t);
      std::vector<InternedKey> keys;
      keys.reserve(t.columns.size());
      for (const auto& [k, slot] : t.columns) keys.push_back(InternedKey(k));
      std::sort(keys.begin(), keys.end());
      auto mapped = make_arc<MappedColumnStore>(shared, unified_columns::from_column_meta(m));
      Arc<ColumnStore> store = make_arc<ColumnStore>(ColumnStore::new_shared_store(
          make_arc<ColumnKeyMap>(column_store::intern_key_list(keys)), std::move(mapped)));
      const InternedKey type_key = InternedKey::from_name(name);
      if (auto collision = g.interner.try_intern(type_key, name))
        throw InternalError("column build", collision->message());
      g.backend.insert_column_store(type_key, std::move(store));
      records.push_back(std::move(m));
    }
  }
  debug_line(debug, fmt::format("Phase 1b: assembled {} column stores ({:.1f}s)",
                                g.backend.column_stores().size(), seconds_since(assembly)));

  // Linking: each node takes the row its entity was written to (the last one, should a node
  // have been written twice). The pairs come type by type, so the nodes of one pair to the next
  // lie anywhere in the graph; taken in node order instead, the node records are visited one
  // after another.
  std::uint64_t changed = 0;
  GraphBackend& backend = g.backend.innermost_mut();
  constexpr std::uint64_t kNoRow = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t last_node = 0;
  for (const auto& [node, row] : *pairs) last_node = std::max(last_node, node);
  std::vector<std::uint64_t> row_of(pairs->empty() ? 0 : std::size_t{last_node} + 1, kNoRow);
  for (const auto& [node, row] : *pairs) row_of[node] = row;
  *pairs = {};
  // Whether a type has a store, asked once per type rather than once per node.
  absl::flat_hash_map<std::uint64_t, bool> has_store;
  auto stored = [&](InternedKey type) {
    auto [it, fresh] = has_store.try_emplace(type.as_u64(), false);
    if (fresh) it->second = backend.column_store_for_type(type) != nullptr;
    return it->second;
  };
  if (backend.kind() == GraphBackend::Kind::Disk) {
    // A disk graph's slots are read and written directly, without the backend's dispatch per node.
    DiskGraph& disk = *std::get<std::unique_ptr<DiskGraph>>(backend.variant());
    for (std::uint32_t node = 0; node < row_of.size(); ++node) {
      if (row_of[node] == kNoRow) continue;
      const std::optional<InternedKey> type = disk.node_type_of(node);
      if (!type || !stored(*type)) continue;
      if (relink_disk_slot(disk, node, std::nullopt, static_cast<std::uint32_t>(row_of[node]))) ++changed;
    }
  } else {
    for (std::uint32_t node = 0; node < row_of.size(); ++node) {
      if (row_of[node] == kNoRow) continue;
      const auto row = static_cast<std::uint32_t>(row_of[node]);
      const std::optional<InternedKey> type = backend.node_type_of(node);
      if (!type || !stored(*type)) continue;
      if (relink_loaded_node(backend, node, std::nullopt, row)) ++changed;
    }
  }
  debug_line(debug, fmt::format("Phase 1b: fixed up {} row_ids", compact_count(changed)));
  // Every node record was rewritten; records kept in files go back to the page cache.
  backend.release_record_pages();
  write_columns_meta(column_dir, records, debug);
  return BuildOutcome::Done;
}

}  // namespace tovlex::ntriples::column_builder

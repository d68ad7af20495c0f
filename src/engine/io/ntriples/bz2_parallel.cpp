#include "engine/io/ntriples/bz2_parallel.h"
#include "engine/io/ntriples/bz2_decoder.h"
#include "engine/util/thread_start.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tovlex::parallel_bz2 {

namespace {

constexpr unsigned char kBlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char kEndMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
constexpr std::uint64_t kBudgetBytes = 268435456;  // 256 MiB of decoded text in flight
constexpr std::size_t kLibbz2ReadBytes = 1 << 16;
constexpr std::uint64_t kWholeStreamBytes = 64ull << 20;
// Decoded bytes that may wait for the reader. When the consumer is the slower side more would
// only sit in memory; this is well inside the plan's budget of blocks in flight.
constexpr std::uint64_t kWaitingBytes = 16ull << 20;
// A decoded buffer larger than this is freed once read rather than kept for the next stream.
constexpr std::size_t kSpareCapacity = 16u << 20;

[[noreturn]] void io_error(int err) {
  throw ByteSourceError(ByteSourceError::Kind::Io, std::strerror(err));
}

// Reads up to n bytes at `offset`, retrying interrupted and short reads; fewer only at the end.
std::size_t pread_full(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      io_error(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(open_regular_input(path)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

std::uint64_t file_size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) io_error(errno);
  if (S_ISDIR(st.st_mode)) io_error(EISDIR);
  return static_cast<std::uint64_t>(st.st_size);
}

// What workers and the reader share. Workers claim blocks in file order and leave each result
// in the slot of its block; the reader takes the slots strictly in file order. A worker never
// waits for its turn once it has decoded a block: it leaves the result and claims the next one,
// so one slow block holds up only the reader, not the other workers. At most `window` blocks
// (threads + queue) are claimed and not yet taken, and no block is claimed while the decoded
// bytes waiting reach kWaitingBytes; the slot a claim fills was always taken before, so storing a
// result never waits. One mutex guards it all; waiters are woken after every change.
struct Shared {
  std::string path;
  std::vector<Bz2Block> blocks;
  std::uint64_t window = 2;
  StreamDecoder decoder = StreamDecoder::Own;

  std::mutex mu;
  std::condition_variable work_cv;   // workers wait here for room to claim
  std::condition_variable ready_cv;  // the reader waits here for its next block
  std::uint64_t next_block = 0;      // the next block a worker claims
  std::uint64_t next_to_send = 0;    // the block whose result goes out next
  bool aborted = false;              // the reader is gone: workers stop
  std::uint64_t running = 0;         // workers not yet exited
  struct Result {
    std::vector<char> bytes;
    std::optional<std::string> error;
    // The worker ran short of memory: the reader runs out of memory, the input is not at fault.
    bool out_of_memory = false;
  };
  // Block i's result waits in slots[i % window].
  std::vector<std::optional<Result>> slots;
  std::uint64_t waiting_bytes = 0;  // decoded bytes left in slots
  // Buffers the reader has read to the end, for the next claims to decode into: a stream then
  // lands in memory already in place instead of in fresh pages, and is never copied.
  std::vector<std::vector<char>> spare;
  std::uint64_t spare_limit = 1;

  bool may_claim() const noexcept {
    return next_block < next_to_send + window && waiting_bytes < kWaitingBytes;
  }
};

void decode_worker(Shared& s) {
  for (;;) {
    std::uint64_t i;
    Shared::Result result;
    {
      std::unique_lock lock(s.mu);
      s.work_cv.wait(lock, [&] { return s.aborted || s.next_block >= s.blocks.size() || s.may_claim(); });
      if (s.aborted || s.next_block >= s.blocks.size()) break;
      i = s.next_block++;
      if (!s.spare.empty()) {
        result.bytes = std::move(s.spare.back());
        s.spare.pop_back();
      }
    }
    // A text that cannot be made here is a failure of memory as well: an exception leaving the
    // worker would end the process.
    auto record = [&result](auto make) noexcept {
      try {
        result.error = make();
      } catch (...) {
        result.out_of_memory = true;
      }
    };
    try {
      decode_block_into(s.path, s.blocks[i], result.bytes, s.decoder);
    } catch (const ByteSourceError& e) {
      record([&] { return std::string(e.what()); });
    } catch (const std::bad_alloc&) {
      result.out_of_memory = true;
    } catch (const std::exception& e) {
      record([&] { return fmt::format("parallel bzip2 worker panicked: {}", e.what()); });
    } catch (...) {
      record([] { return std::string("parallel bzip2 worker panicked: unknown panic"); });
    }
    if (result.error || result.out_of_memory) result.bytes.clear();
    std::lock_guard lock(s.mu);
    if (s.aborted) break;
    s.waiting_bytes += result.bytes.size();
    s.slots[i % s.window].emplace(std::move(result));
    if (i == s.next_to_send) s.ready_cv.notify_one();
  }
  std::lock_guard lock(s.mu);
  --s.running;
  s.ready_cv.notify_all();
  s.work_cv.notify_all();
}

class ParallelBz2Reader final : public ByteSource {
 public:
  ParallelBz2Reader(std::string path, std::vector<Bz2Block> blocks, std::uint64_t threads,
                    std::uint64_t queue, StreamDecoder decoder)
      : shared_(std::make_unique<Shared>()) {
    shared_->path = std::move(path);
    shared_->blocks = std::move(blocks);
    shared_->decoder = decoder;
    threads = std::max<std::uint64_t>(threads, 1);
    shared_->window = std::max<std::uint64_t>(
        std::min<std::uint64_t>(threads + std::max<std::uint64_t>(queue, 1), shared_->blocks.size()), 1);
    shared_->slots.resize(shared_->window);
    shared_->spare_limit = threads;
    shared_->running = threads;
    workers_.reserve(threads);
    try {
      for (std::uint64_t t = 0; t < threads; ++t)
        workers_.push_back(start_thread("a bzip2 decode worker", [s = shared_.get()] { decode_worker(*s); }));
    } catch (...) {
      {
        std::lock_guard lock(shared_->mu);
        shared_->running -= threads - workers_.size();
      }
      stop();
      throw;
    }
  }
  ~ParallelBz2Reader() override { stop(); }

  std::size_t read(char* out, std::size_t n) override {
    for (;;) {
      if (pos_ < current_.size()) {
        const std::size_t k = std::min(n, current_.size() - pos_);
        std::memcpy(out, current_.data() + pos_, k);
        pos_ += k;
        return k;
      }
      if (done_) return 0;
      Shared::Result r;
      {
        Shared& s = *shared_;
        std::unique_lock lock(s.mu);
        if (s.next_to_send >= s.blocks.size()) {
          done_ = true;
          return 0;
        }
        std::optional<Shared::Result>& slot = s.slots[s.next_to_send % s.window];
        s.ready_cv.wait(lock, [&] { return slot.has_value() || s.running == 0; });
        if (!slot) {
          // Every worker ended without this block's result: nothing more comes.
          done_ = true;
          return 0;
        }
        r = std::move(*slot);
        slot.reset();
        s.waiting_bytes -= r.bytes.size();
        ++s.next_to_send;
        // The block just read to the end goes back for a worker to decode into; one far larger
        // than a usual stream is let go.
        if (s.spare.size() < s.spare_limit && current_.capacity() > 0 &&
            current_.capacity() <= kSpareCapacity) {
          current_.clear();
          s.spare.push_back(std::move(current_));
        }
        current_ = std::vector<char>();
        s.work_cv.notify_all();
      }
      if (r.error || r.out_of_memory) {
        done_ = true;
        current_.clear();
        pos_ = 0;
        if (r.out_of_memory) throw std::bad_alloc();
        throw ByteSourceError(ByteSourceError::Kind::Data, *r.error);
      }
      current_ = std::move(r.bytes);
      pos_ = 0;
    }
  }

 private:
  // The reader going away aborts the decoding that is left; every worker is joined.
  void stop() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->aborted = true;
      for (std::optional<Shared::Result>& slot : shared_->slots) slot.reset();
      shared_->waiting_bytes = 0;
      shared_->spare.clear();
      shared_->work_cv.notify_all();
    }
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
    workers_.clear();
  }

  std::unique_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
  std::vector<char> current_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

bool is_stream_start(const unsigned char* p) noexcept {
  if (p[0] != 'B' || p[1] != 'Z' || p[2] != 'h' || p[3] < '1' || p[3] > '9') return false;
  return std::memcmp(p + 4, kBlockMagic, 6) == 0 || std::memcmp(p + 4, kEndMagic, 6) == 0;
}

std::vector<std::uint64_t> find_stream_starts(int fd, std::uint64_t cut_off) {
  const std::uint64_t size = file_size_of(fd);
  std::vector<std::uint64_t> starts;
  std::vector<unsigned char> window(kScanWindow);
  std::uint64_t pos = 0;
  while (pos < size) {
    if (pos > 0 && pos >= cut_off && starts.size() < 2) break;
    const std::size_t n = pread_full(fd, window.data(), kScanWindow, pos);
    if (n == 0) break;
    const bool last = pos + n >= size || n < kScanWindow;
    if (n >= kPatternBytes) {
      // A window that is not the last leaves its final 10 positions to the next one.
      const std::size_t stop = last ? n - kPatternBytes + 1 : n - kPatternBytes;
      // A pattern starts with 'B', which compressed bytes hold once in 256: memchr skips to it.
      const unsigned char* base = window.data();
      for (std::size_t p = 0; p < stop;) {
        const void* b = std::memchr(base + p, 'B', stop - p);
        if (b == nullptr) break;
        p = static_cast<std::size_t>(static_cast<const unsigned char*>(b) - base);
        if (is_stream_start(base + p)) starts.push_back(pos + p);
        ++p;
      }
    }
    if (last) break;
    pos += n - kPatternBytes;
  }
  return starts;
}

DecodePlan plan_decoding(std::uint64_t file_size, std::uint64_t blocks, std::uint64_t parallelism) {
  DecodePlan p;
  p.workers = parallelism >= 5 ? parallelism - 2 : 2;
  p.workers = std::min(p.workers, blocks);
  const std::uint64_t per_block = std::max<std::uint64_t>(1, blocks == 0 ? file_size : file_size / blocks);
  p.estimate = per_block > std::numeric_limits<std::uint64_t>::max() / 12
                   ? std::numeric_limits<std::uint64_t>::max()
                   : per_block * 12;
  const std::uint64_t fit = kBudgetBytes / p.estimate;
  p.budget = fit >= 5 ? fit : 4;
  p.threads = std::min(p.workers, p.budget - 2);
  p.queue = p.budget - p.threads;
  return p;
}

std::uint64_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  return std::thread::hardware_concurrency();
}

// libbz2 reading the range a piece at a time: for streams holding a randomised block, and for
// ranges too large to hold whole in memory.
std::vector<char> libbz2_decode_range(const std::string& path, const Bz2Block& block) {
  Fd fd(path);
  bz_stream bz;
  std::memset(&bz, 0, sizeof bz);
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
    throw ByteSourceError(ByteSourceError::Kind::Data, "cannot start the bzip2 decoder");
  struct End {
    bz_stream& bz;
    ~End() { BZ2_bzDecompressEnd(&bz); }
  } end{bz};
  std::vector<char> out;
  const std::uint64_t length = block.end - block.start;
  // A stream of ~900 KB decodes to a few MiB: start near that and grow by doubling.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length * 8 + 4096, 64u << 20)));
  std::size_t produced = 0;
  std::vector<unsigned char> in(kLibbz2ReadBytes);
  std::uint64_t read_at = block.start;
  bool stream_end = false;
  while (!stream_end) {
    if (bz.avail_in == 0) {
      if (read_at >= block.end) break;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kLibbz2ReadBytes, block.end - read_at));
      const std::size_t got = pread_full(fd.get(), in.data(), want, read_at);
      if (got == 0) break;
      read_at += got;
      bz.next_in = reinterpret_cast<char*>(in.data());
      bz.avail_in = static_cast<unsigned>(got);
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    bz.next_out = out.data() + produced;
    bz.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size() - produced, 1u << 30));
    const unsigned before = bz.avail_out;
    const int rc = BZ2_bzDecompress(&bz);
    produced += before - bz.avail_out;
    if (rc == BZ_STREAM_END) {
      stream_end = true;
    } else if (rc != BZ_OK) {
      throw ByteSourceError(ByteSourceError::Kind::Data,
                            rc == BZ_DATA_ERROR_MAGIC ? "invalid bzip2 stream header"
                            : rc == BZ_MEM_ERROR      ? "out of memory decoding bzip2"
                                                      : "invalid bzip2 data (checksum or block error)");
    }
  }
  if (!stream_end) throw ByteSourceError(ByteSourceError::Kind::Data, "unexpected end of bzip2 stream");
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

void decode_block_into(const std::string& path, const Bz2Block& block, std::vector<char>& out,
                       StreamDecoder decoder) {
  out.clear();
  if (block.end < block.start) throw ByteSourceError(ByteSourceError::Kind::Data, "invalid bzip2 block range");
  const std::uint64_t length = block.end - block.start;
  // Our decoder wants the stream whole. A range this large (a huge stream, or a last stream
  // followed by much else) goes through libbz2 piece by piece instead.
  if (decoder == StreamDecoder::Libbz2 || length > kWholeStreamBytes) {
    out = libbz2_decode_range(path, block);
    return;
  }
  // The compressed stream, in the worker's own buffer (kept from one stream to the next).
  thread_local std::vector<unsigned char> in;
  if (in.size() < length) in.resize(static_cast<std::size_t>(length));
  std::size_t got;
  {
    Fd fd(path);
    got = pread_full(fd.get(), in.data(), static_cast<std::size_t>(length), block.start);
  }
  const bool randomised = decode_stream(in.data(), got, out) == StreamDecode::Randomised;
  // A stream far larger than the usual leaves no large buffer behind on the worker.
  if (in.capacity() > (4u << 20)) std::vector<unsigned char>().swap(in);
  if (randomised) out = libbz2_decode_range(path, block);
}

std::vector<char> decode_block(const std::string& path, const Bz2Block& block) {
  std::vector<char> out;
  decode_block_into(path, block, out);
  return out;
}

std::unique_ptr<ByteSource> open_parallel(const std::string& path, std::vector<Bz2Block> blocks,
                                          std::uint64_t threads, std::uint64_t queue,
                                          StreamDecoder decoder) {
  return std::make_unique<ParallelBz2Reader>(path, std::move(blocks), threads, queue, decoder);
}

std::unique_ptr<ByteSource> open(const std::string& path, const std::vector<std::uint64_t>& starts) {
  if (starts.empty())
    throw ByteSourceError(ByteSourceError::Kind::NoStreamHeader, "no bz2 stream header found");
  if (starts.size() == 1)
    return decompressing_source(Compression::Bzip2, open_file_source(path));
  std::uint64_t size;
  {
    Fd fd(path);
    size = file_size_of(fd.get());
  }
  std::vector<Bz2Block> blocks;
  blocks.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i)
    blocks.push_back(Bz2Block{starts[i], i + 1 < starts.size() ? starts[i + 1] : size});
  const DecodePlan plan = plan_decoding(size, blocks.size(), available_parallelism());
  return open_parallel(path, std::move(blocks), plan.threads, plan.queue);
}

std::unique_ptr<ByteSource> open_path(const std::string& path) {
  std::vector<std::uint64_t> starts;
  {
    Fd fd(path);
    starts = find_stream_starts(fd.get());
  }
  return open(path, starts);
}

}  // namespace tovlex::parallel_bz2

/*
 * Reads the property log back entry by entry and writes it through a background compressor. When
 * reading, open_log wraps the file in a LogFile that inflates on demand and consumes the header;
 * read_raw_entry then cuts the stream into entries and decode_entry turns a payload into values.
 * When writing, append frames entries into a buffer, and drain swaps it with the worker's once the
 * worker is idle. The two threads coordinate through LogWriter::State and its mutex, and finish
 * must run for the zstd frame to be closed.
 */
#include "engine/io/file/property_log_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <zstd.h>

#include "engine/formats/codec/compact.h"
#include "engine/formats/codec/storage_payloads.h"
#include "engine/util/error.h"
#include "engine/util/legacy_refusal.h"
#include "engine/util/thread_start.h"

namespace tovlex::property_log {

namespace {

void read_exactly(ByteSource& in, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const std::size_t got = in.read(out, size);
    if (got == 0) throw EngineError::file_io("failed to fill whole buffer", IoKind::UnexpectedEof);
    out += got;
    size -= got;
  }
}

template <class T>
T little_endian(const std::uint8_t* p) {
  T v = 0;
  // The cast comes before the shift: a bare byte would be promoted to int, too narrow for the
  // shifts of 32 and more that a u64 needs.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::optional<RawEntryHead> read_raw_entry(ByteSource& in, std::vector<std::uint8_t>& payload) {
  std::uint8_t head[16];
  // The first read tells two kinds of end apart: no bytes means the log stopped on an entry
  // boundary, while 1 to 15 bytes make read_exactly fetch the rest or fail.
  const std::size_t got = in.read(head, sizeof head);
  if (got == 0) return std::nullopt;
  read_exactly(in, head + got, sizeof head - got);
  const std::uint32_t length = little_endian<std::uint32_t>(head + 12);
  if (length > binary_codec::kPropertyLogPayloadLimit) {
    throw EngineError::file_io(fmt::format("property-log payload is {} bytes; limit is {}", length,
                                           binary_codec::kPropertyLogPayloadLimit),
                               IoKind::InvalidData);
  }
  // The buffer grows with the bytes that arrive, so a damaged length does not allocate its
  // whole claim before the stream runs out; what it already holds is overwritten, not cleared
  // and filled again.
  if (payload.size() > length) payload.resize(length);
  constexpr std::size_t kPayloadStep = std::size_t{1} << 20;
  // A length of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB. A length of 0 skips the loop, the
  // shrink above having emptied the buffer. Either way payload.size() equals length afterwards.
  for (std::size_t at = 0; at < length;) {
    const std::size_t upto = std::min<std::size_t>(length, at + kPayloadStep);
    if (payload.size() < upto) payload.resize(upto);
    read_exactly(in, payload.data() + at, upto - at);
    at = upto;
  }
  return RawEntryHead{little_endian<std::uint64_t>(head), little_endian<std::uint32_t>(head + 8)};
}

PropertyLogEntry decode_entry(const RawEntryHead& head, std::span<const std::uint8_t> payload) {
  binary_codec::PropertyLogRecord record;
  try {
    record = binary_codec::decode_property_log({payload.data(), payload.size()}, payload.size(),
                                               payload.size());
  } catch (const binary_codec::BinaryCodecError& e) {
    throw EngineError::file_io(e.what(), IoKind::Other);
  } catch (const binary_codec::CompactError& e) {
    throw EngineError::file_io(e.what(), IoKind::Other);
  }
  PropertyLogEntry entry;
  entry.group_key = head.group_key;
  entry.ordinal = head.ordinal;
  entry.id = std::move(record.id);
  entry.title = std::move(record.title);
  entry.properties.reserve(record.properties.size());
  for (auto& [key, value] : record.properties)
    entry.properties.emplace_back(InternedKey(key), std::move(value));
  return entry;
}

std::optional<PropertyLogEntry> read_entry(ByteSource& in) {
  std::vector<std::uint8_t> payload;
  std::optional<RawEntryHead> head = read_raw_entry(in, payload);
  if (!head) return std::nullopt;
  return decode_entry(*head, payload);
}

namespace {

[[noreturn]] void log_invalid(std::string text) {
  throw EngineError::file_io(std::move(text), IoKind::InvalidData);
}

[[noreturn]] void os_failure(const std::string& what, const std::string& path) {
  // errno is copied first, since formatting the message may change it.
  const int err = errno;
  throw EngineError::file_io(fmt::format("{} '{}': {}", what, path, std::strerror(err)),
                             err == ENOENT ? IoKind::NotFound : IoKind::Other);
}

void write_all(int fd, const std::uint8_t* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      os_failure("cannot write property log", path);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

class LogFile : public ByteSource {
 public:
  explicit LogFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) os_failure("cannot open property log", path);
    ctx_ = ZSTD_createDStream();
    // The destructor does not run when the constructor throws, so the descriptor is closed by hand
    // here.
    if (ctx_ == nullptr) {
      ::close(fd_);
      throw EngineError::file_io("cannot create the zstd decompressor", IoKind::OutOfMemory);
    }
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, 26);
    in_.resize(ZSTD_DStreamInSize());
  }
  ~LogFile() override {
    ZSTD_freeDStream(ctx_);
    ::close(fd_);
  }

  std::size_t read(std::uint8_t* out, std::size_t size) override {
    if (size == 0) return 0;
    ZSTD_outBuffer ob{out, size, 0};
    // Loops until at least one byte is out, because returning 0 would tell the caller that the log
    // has ended. zstd can consume input, such as a frame header, without producing output.
    while (ob.pos == 0) {
      if (at_ == filled_) {
        if (eof_) return 0;
        ssize_t got = 0;
        do got = ::read(fd_, in_.data(), in_.size());
        while (got < 0 && errno == EINTR);
        if (got < 0) os_failure("cannot read property log", path_);
        if (got == 0) {
          eof_ = true;
          // A stream cut inside a frame is damage, not a shorter log.
          if (mid_frame_) log_invalid("property log is truncated: its zstd stream ends inside a frame");
          return 0;
        }
        at_ = 0;
        filled_ = static_cast<std::size_t>(got);
      }
      ZSTD_inBuffer ib{in_.data(), filled_, at_};
      const std::size_t rc = ZSTD_decompressStream(ctx_, &ob, &ib);
      at_ = ib.pos;
      if (ZSTD_isError(rc))
        log_invalid(fmt::format("property log is damaged: {}", ZSTD_getErrorName(rc)));
      // zstd returns 0 once a frame is fully decoded and flushed. An end of file is therefore
      // accepted between frames but not within one, and bytes after a finished frame are read on
      // as the same stream.
      mid_frame_ = rc != 0;
    }
    return ob.pos;
  }

 private:
  std::string path_;
  int fd_ = -1;
  ZSTD_DStream* ctx_ = nullptr;
  std::vector<std::uint8_t> in_;
  std::size_t at_ = 0, filled_ = 0;
  bool eof_ = false;
  bool mid_frame_ = false;
};

}  // namespace

void check_header(std::span<const std::uint8_t> head) {
  if (head.size() < 5) log_invalid("unversioned or truncated property log; rebuild the N-Triples graph");
  if (std::memcmp(head.data(), "TPRL", 4) != 0)
    log_invalid("unversioned property log; rebuild the N-Triples graph");
  if (head[4] == 1) throw legacy_persistence_refusal("property-log format v1");
  if (head[4] != kLogVersion)
    log_invalid(fmt::format("unsupported property-log format version {}", head[4]));
}

std::unique_ptr<ByteSource> open_log(const std::string& path) {
  auto file = std::make_unique<LogFile>(path);
  std::uint8_t head[5];
  std::size_t got = 0;
  // One read may give fewer than five bytes, so it is repeated. The source handed back then stands
  // at the first entry.
  while (got < sizeof head) {
    const std::size_t n = file->read(head + got, sizeof head - got);
    if (n == 0) break;
    got += n;
  }
  check_header({head, got});
  return file;
}

// Entries are gathered in one buffer while a worker thread compresses and writes the one
// before it, so the loader's thread, which writes the log at parsing speed, does not wait for
// the compressor. A failure of the worker is handed back by the next append or by finish.
struct LogWriter::State {
  std::string path;
  int fd = -1;
  ZSTD_CCtx* ctx = nullptr;
  std::vector<std::uint8_t> in;       // entries not yet handed on
  std::vector<std::uint8_t> pending;  // the worker's buffer while `busy`
  std::vector<std::uint8_t> out;      // compressor output
  bool finished = false;

  // mu guards busy, end_frame, stopping and error. pending changes hands with busy: it is the
  // worker's while busy is true and the appending thread's otherwise. in stays with the appending
  // thread and is touched without the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  bool end_frame = false;
  bool stopping = false;
  std::exception_ptr error;
  std::thread worker;

  // Compresses `buf`; with `end` the frame is closed too.
  void compress(const std::vector<std::uint8_t>& buf, bool end) {
    ZSTD_inBuffer ib{buf.data(), buf.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      const std::size_t rc =
          ZSTD_compressStream2(ctx, &ob, &ib, end ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(rc))
        throw EngineError::file_io(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(rc)),
                                   IoKind::Other);
      write_all(fd, out.data(), ob.pos, path);
      // Without end it is enough that zstd took the whole input, as it may hold output back for
      // later calls. With end, rc counts the bytes still to flush, so the loop runs until it is 0;
      // even an empty buffer then writes the frame's closing bytes.
      if (end ? rc == 0 : ib.pos == ib.size) break;
    }
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return busy || stopping; });
      // A buffer handed over just before stop still has busy set, so it is compressed before the
      // thread ends.
      if (!busy) return;
      const bool end = end_frame;
      lock.unlock();
      // An exception leaving the thread function would terminate the process, so it is stored for
      // wait_idle to rethrow in the appending thread.
      std::exception_ptr failed;
      try {
        if (!error) compress(pending, end);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed && !error) error = failed;
      pending.clear();
      busy = false;
      cv.notify_all();
    }
  }

  // Waits for the worker to be idle; its failure, if any, is thrown here.
  void wait_idle(std::unique_lock<std::mutex>& lock) {
    cv.wait(lock, [&] { return !busy; });
    if (error) std::rethrow_exception(error);
  }

  // Hands what `in` holds to the worker; with `end` the frame is closed after it.
  void drain(bool end) {
    std::unique_lock lock(mu);
    // Blocks while the previous buffer is being compressed, which keeps the gathered entries to
    // two buffers. After a worker failure this throws before the swap, so in keeps its bytes.
    wait_idle(lock);
    std::swap(in, pending);
    in.clear();
    end_frame = end;
    busy = true;
    cv.notify_all();
  }

  void stop() noexcept {
    {
      std::lock_guard lock(mu);
      stopping = true;
      cv.notify_all();
    }
    if (worker.joinable()) worker.join();
  }
};

LogWriter::LogWriter(const std::string& path) : s_(std::make_unique<State>()) {
  s_->path = path;
  s_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (s_->fd < 0) os_failure("cannot create property log", path);
  s_->ctx = ZSTD_createCCtx();
  if (s_->ctx == nullptr) {
    ::close(s_->fd);
    throw EngineError::file_io("cannot create the zstd compressor", IoKind::OutOfMemory);
  }
  ZSTD_CCtx_setParameter(s_->ctx, ZSTD_c_compressionLevel, 1);
  // append hands on only after adding a whole entry, so the buffer can pass the mark. With
  // 1,048,575 bytes gathered, an entry of up to 65,537 bytes, head included, still fits without
  // reallocation.
  s_->in.reserve(kHandOffBytes + 64 * 1024);
  s_->pending.reserve(kHandOffBytes + 64 * 1024);
  s_->out.resize(32 * 1024);
  const std::uint8_t head[5] = {'T', 'P', 'R', 'L', kLogVersion};
  s_->in.insert(s_->in.end(), head, head + 5);
  State* st = s_.get();
  s_->worker = start_thread("a property log's writer", [st] { st->run(); });
}

LogWriter::~LogWriter() {
  // The worker uses ctx and fd, so it must be joined before they are released.
  s_->stop();
  if (s_->ctx) ZSTD_freeCCtx(s_->ctx);
  if (s_->fd >= 0) ::close(s_->fd);
}

void LogWriter::append(std::uint64_t group_key, std::uint32_t ordinal,
                       std::span<const std::uint8_t> payload) {
  if (payload.size() > binary_codec::kPropertyLogPayloadLimit)
    log_invalid(fmt::format("property-log payload is {} bytes; limit is {}", payload.size(),
                            binary_codec::kPropertyLogPayloadLimit));
  std::uint8_t head[16];
  // Lays out the head that read_raw_entry takes apart, lowest byte first: an ordinal of 258
  // becomes 02 01 00 00. The limit checked above keeps the length within its 32 bits.
  for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(group_key >> (8 * i));
  for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<std::uint8_t>(ordinal >> (8 * i));
  const auto len = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) head[12 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  s_->in.insert(s_->in.end(), head, head + 16);
  s_->in.insert(s_->in.end(), payload.begin(), payload.end());
  ++entries_;
  // An exception from here comes from a buffer handed over earlier, not from this entry.
  if (s_->in.size() >= kHandOffBytes) s_->drain(false);
}

void LogWriter::finish() {
  if (s_->finished) return;
  s_->drain(true);
  {
    // drain reports failures of earlier buffers; this second wait brings up a failure of the last
    // one before the file is closed.
    std::unique_lock lock(s_->mu);
    s_->wait_idle(lock);
  }
  s_->stop();
  s_->finished = true;
  const int fd = s_->fd;
  // Cleared before the close, so the destructor does not close the same number again even when
  // close reports an error.
  s_->fd = -1;
  if (::close(fd) != 0) os_failure("cannot close property log", s_->path);
}

}  // namespace tovlex::property_log

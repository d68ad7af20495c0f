/*
 * Spills titles to disk as binary records during a load and later turns Q-code type names into
 * those titles. append() collects records in a memory buffer that goes to the file when the next
 * record would overfill it, and finish() must run before the file is read, since until then the
 * last records may exist only in memory. resolve_type_labels() drives the second half: it takes
 * the writer over, finishes it, scans the file through the writer's own descriptor, deletes it and
 * passes the resulting name pairs to the rename. Failures to write end the load, while failures to
 * read only cost labels.
 */
#include "engine/io/ntriples/label_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/ntriples/load_records.h"
#include "engine/io/ntriples/parser.h"
#include "engine/io/ntriples/type_rename.h"
#include "engine/util/utf8.h"

namespace tovlex::ntriples {

namespace {

// The fill level that triggers a flush, not a hard cap: a record with a title of 65,535 bytes
// takes 65,541 and makes the buffer grow past it.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// Must be no smaller than kMaxJournalTitle, because the reader fetches a whole payload (up to
// 65,535 bytes) as one window.
constexpr std::size_t kReadBuffer = 64 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

// The longest prefix of `s` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t limit) {
  // Past this return s[limit] exists, so the loop below may read it. Example: 65,534 ASCII bytes
  // followed by a two-byte character, with limit 65,535, has a continuation byte at index 65,535;
  // end steps back to 65,534 and the whole character is dropped.
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  // Back up over continuation bytes (10xxxxxx) to the start of the character that crosses.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Copies the valid stretch before each error, writes one U+FFFD for the bad bytes and goes on
// after them, so "a", 0xFF, "b" gives "a", U+FFFD, "b".
std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::optional<Utf8Error> err = utf8_first_error(s);
    if (!err) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // A zero error_len gives no length to skip, so everything left is consumed under one
    // replacement character; skipping zero bytes would loop forever.
    const std::size_t skip = err->error_len == 0 ? s.size() - err->valid_up_to : err->error_len;
    s.remove_prefix(err->valid_up_to + skip);
  }
  return out;
}

// Fills `out` completely or returns false with `error` set. Short reads are continued from where
// they stopped.
bool pread_all(int fd, char* out, std::size_t n, std::uint64_t offset, std::string& error) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      return false;
    }
    // The caller asks only for bytes that fstat() reported, so reaching the end here means the
    // file has shrunk since.
    if (got == 0) {
      error = "unexpected end of file";
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// ---- writer ----

LabelJournalWriter::LabelJournalWriter(std::string path) : path_(std::move(path)) {
  // The build directory is this load's own; a leftover name (a crashed load of this process, or
  // anything planted) is unlinked, never followed or truncated.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    throw LoadFailure{fmt::format("Failed to create label journal: {}", errno_text(errno))};
  for (;;) {
    // Opened for reading as well as writing, because the records are later read back through this
    // same descriptor.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) break;
    if (errno == EINTR) continue;
    throw LoadFailure{fmt::format("Failed to create label journal: {}", errno_text(errno))};
  }
  // Remembers which file was created, so that remove() can tell it from another one under the same
  // name. If fstat() fails, both stay 0.
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  buf_.reserve(kWriteBuffer);
}

LabelJournalWriter::LabelJournalWriter(LabelJournalWriter&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(o.fd_),
      dev_(o.dev_),
      ino_(o.ino_),
      buf_(std::move(o.buf_)),
      truncated_(o.truncated_) {
  // Leaves the source without a descriptor, so its destructor and remove() do nothing and the file
  // is closed once.
  o.fd_ = -1;
}

// Only closes; deleting the file is left to remove().
LabelJournalWriter::~LabelJournalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Throws errno as a plain int, so that append() and finish() can each put their own text around
// it. A partial write is continued from the first unwritten byte.
void LabelJournalWriter::flush_buffer() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t wrote = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw errno;
    }
    done += static_cast<std::size_t>(wrote);
  }
  buf_.clear();
}

void LabelJournalWriter::append(std::uint32_t qnum, std::string_view title) {
  const std::string_view kept = cut_at_char_boundary(title, kMaxJournalTitle);
  if (kept.size() != title.size()) ++truncated_;
  // Checks for room before adding, counting the 6 header bytes, so a record is never split between
  // two flushes.
  if (buf_.size() + 6 + kept.size() > kWriteBuffer) {
    try {
      flush_buffer();
    } catch (int err) {
      throw LoadFailure{fmt::format("Failed to append label journal: {}", errno_text(err))};
    }
  }
  // Cannot overflow: the cut above keeps at most 65,535 bytes, the largest value of the 16-bit
  // length field.
  const std::uint16_t len = static_cast<std::uint16_t>(kept.size());
  // Stored byte by byte, low byte first, so the format does not depend on the machine: Q-number
  // 258 becomes 02 01 00 00.
  const char header[6] = {
      static_cast<char>(qnum & 0xFF),        static_cast<char>((qnum >> 8) & 0xFF),
      static_cast<char>((qnum >> 16) & 0xFF), static_cast<char>((qnum >> 24) & 0xFF),
      static_cast<char>(len & 0xFF),         static_cast<char>((len >> 8) & 0xFF)};
  buf_.insert(buf_.end(), header, header + 6);
  buf_.insert(buf_.end(), kept.begin(), kept.end());
}

std::uint64_t LabelJournalWriter::finish() {
  try {
    flush_buffer();
  } catch (int err) {
    throw LoadFailure{fmt::format("Failed to finish label journal: {}", errno_text(err))};
  }
  // Taken after the flush, so the size includes the records that were still buffered.
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    throw LoadFailure{fmt::format("Failed to finish label journal: {}", errno_text(errno))};
  while (::fsync(fd_) != 0) {
    if (errno == EINTR) continue;
    throw LoadFailure{fmt::format("Failed to finish label journal: {}", errno_text(errno))};
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// A second call, or one on a moved-from writer, returns at once. The descriptor stays open until
// after the comparison, which keeps the inode number from being reused by another file, and
// lstat() examines a link itself, not its target.
void LabelJournalWriter::remove() noexcept {
  if (fd_ < 0) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// ---- reader ----

std::string torn_journal_line(std::uint64_t offset, std::string_view reason) {
  return fmt::format(
      "label journal: torn record at byte offset {} ({}); keeping the {} bytes before it and "
      "stopping",
      offset, reason, offset);
}

// Walks the records from header to header. The size is taken once at the start, and every record
// is checked against it before its bytes are fetched.
JournalRead read_label_journal(int fd, const absl::flat_hash_set<std::uint32_t>& wanted) {
  JournalRead out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.failure = errno_text(errno);
    return out;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::vector<char> buf(kReadBuffer);
  std::uint64_t buf_start = 0;  // file offset of buf[0]
  std::size_t buf_len = 0;
  std::string error;
  // The bytes [offset, offset + n) in `buf`, reading more when needed (n <= kReadBuffer).
  auto window = [&](std::uint64_t offset, std::size_t n) -> const char* {
    // A hit returns a pointer into the shared buffer, which the next miss overwrites; callers must
    // take what they need before asking again.
    if (offset >= buf_start && offset + n <= buf_start + buf_len) return buf.data() + (offset - buf_start);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, size - offset));
    if (!pread_all(fd, buf.data(), want, offset, error)) return nullptr;
    buf_start = offset;
    buf_len = want;
    return buf.data();
  };

  std::uint64_t offset = 0;
  std::string payload;
  while (offset < size) {
    const std::uint64_t left = size - offset;
    // With 13 bytes in the file and a record starting at 10, only 3 are left, too few for the
    // Q-number.
    if (left < 4) {
      out.torn.emplace(offset, "partial qnum header");
      break;
    }
    if (left < 6) {
      out.torn.emplace(offset, "partial length header");
      break;
    }
    const unsigned char* h = reinterpret_cast<const unsigned char*>(window(offset, 6));
    if (h == nullptr) {
      out.labels.clear();
      out.failure = error;
      return out;
    }
    // Both header fields are copied out here, before the payload's window() call can replace the
    // buffer under `h`.
    const std::uint32_t qnum = std::uint32_t{h[0]} | (std::uint32_t{h[1]} << 8) |
                               (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 24);
    const std::uint32_t len = std::uint32_t{h[4]} | (std::uint32_t{h[5]} << 8);
    // Without the end of this payload the next header cannot be found, so the scan stops here.
    if (offset + 6 + len > size) {
      out.torn.emplace(offset, "payload extends past end of file");
      break;
    }
    // Payloads of other entities are stepped over without being copied or decoded, which keeps
    // memory to the wanted labels.
    if (!wanted.empty() && wanted.contains(qnum)) {
      payload.resize(len);
      if (len > 0) {
        const char* p = window(offset + 6, len);
        if (p == nullptr) {
          out.labels.clear();
          out.failure = error;
          return out;
        }
        std::memcpy(payload.data(), p, len);
      }
      out.labels.insert_or_assign(qnum, decode_lossy(payload));
    }
    offset += 6 + len;
  }
  return out;
}

// ---- type names from labels ----

std::vector<std::pair<std::string, std::string>> resolve_type_labels(
    DirGraph& g, bool resolve, std::optional<LabelJournalWriter>& journal) {
  std::vector<std::pair<std::string, std::string>> renames;
  if (!journal) return renames;
  // A moved-from optional still holds a value, so the reset is what makes the caller's journal
  // empty; a further call then returns no renames.
  std::optional<LabelJournalWriter> writer = std::move(journal);
  journal.reset();
  const std::uint64_t truncated = writer->truncated();
  const std::uint64_t bytes = writer->finish();
  if (truncated > 0) {
    log_line(fmt::format(
        "label journal: truncated {} label(s) longer than {} bytes (kept the leading bytes, cut "
        "at a char boundary)",
        truncated, kMaxJournalTitle));
  }
  if (build_debug_enabled())
    log_line(fmt::format("  Label journal: {} bytes on disk", compact_count(bytes)));
  // The journal is finished and deleted even when no names are to be resolved.
  if (!resolve) {
    writer->remove();
    return renames;
  }

  // Q-code types in the order of their numbers (Q5 before Q215627), so that when two share a
  // label the nodes of the lower number come first in the merged type.
  std::vector<std::string> names = g.type_index_names();
  // Names that are not Q-codes go last in their existing order: Person, Q215627, Q5 becomes Q5,
  // Q215627, Person.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::optional<std::uint32_t> qa = parse_q_number(a), qb = parse_q_number(b);
    if (qa && qb) return *qa < *qb;
    return qa.has_value() && !qb.has_value();
  });
  absl::flat_hash_set<std::uint32_t> wanted;
  for (const std::string& name : names)
    if (std::optional<std::uint32_t> q = parse_q_number(name)) wanted.insert(*q);

  JournalRead read;
  // With no Q-code types the file is not read at all, and `read` stays empty.
  if (!wanted.empty()) read = read_label_journal(writer->fd(), wanted);
  // Has to follow the read, as it closes the descriptor, and precedes the checks so that the file
  // is gone whichever way they go.
  writer->remove();
  // Not fatal: the types keep their Q-codes as names.
  if (read.failure) {
    log_line(fmt::format("  WARN: failed to read label journal: {}", *read.failure));
    return renames;
  }
  if (read.torn) log_line(torn_journal_line(read.torn->first, read.torn->second));

  for (const std::string& name : names) {
    std::optional<std::uint32_t> q = parse_q_number(name);
    if (!q) continue;
    auto it = read.labels.find(*q);
    // No label was found, or it equals the current name, so there is nothing to rename.
    if (it == read.labels.end() || it->second == name) continue;
    renames.emplace_back(name, it->second);
  }
  if (renames.empty()) return renames;
  const auto start = std::chrono::steady_clock::now();
  if (build_debug_enabled())
    log_line(fmt::format("  Resolving {} Q-code type names to labels...", renames.size()));

  // Every new name is checked against the interner before any type changes.
  std::vector<std::string> new_names;
  new_names.reserve(renames.size());
  for (const auto& [old_name, new_name] : renames) new_names.push_back(new_name);
  auto checked = g.interner.keys_for_names(std::span<const std::string>(new_names));
  if (auto* collision = std::get_if<InternerCollision>(&checked))
    throw LoadFailure{collision->message()};
  for (const std::string& n : new_names) g.interner.intern(n);

  rename_node_types(g, renames);
  if (build_debug_enabled()) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log_line(fmt::format("  Resolved {} Q-code types ({})", renames.size(), format_elapsed(secs)));
  }
  return renames;
}

}  // namespace tovlex::ntriples

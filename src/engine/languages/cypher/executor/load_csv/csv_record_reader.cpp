/*
 * Splits a byte stream into CSV records through one fixed buffer. The record loop consumes bytes
 * between pos_ and len_ and refills when the two meet; a refill overwrites the buffer, so field
 * bytes are copied out first. End of file and read errors both set eof_, and only a non-empty
 * error_ tells them apart. After a failure, later calls for a record fail too.
 */
#include "engine/languages/cypher/executor/load_csv/csv_record_reader.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engine/util/utf8.h"

namespace tovlex::cypher {

CsvRecordReader::CsvRecordReader(int fd, char delimiter) noexcept
    : fd_(fd), delimiter_(delimiter) {}

CsvRecordReader::~CsvRecordReader() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor for -1, so only the new reader closes it.
CsvRecordReader::CsvRecordReader(CsvRecordReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      delimiter_(other.delimiter_),
      pos_(other.pos_),
      len_(other.len_),
      eof_(other.eof_),
      filled_(other.filled_),
      error_(std::move(other.error_)) {
  std::memcpy(buffer_, other.buffer_, len_);
}

std::optional<std::uint64_t> CsvRecordReader::file_size() const noexcept {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool CsvRecordReader::fill() {
  if (eof_) return false;
  for (;;) {
    const bool first = filled_ == 0;
    const ssize_t n = ::read(fd_, buffer_, kBufferSize);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      filled_ += len_;
      if (first) skip_byte_order_mark();
      if (pos_ < len_) return true;
      if (eof_) return false;
      // The first read held the mark and nothing else; filled_ is now non-zero, so the next one is
      // not searched for a mark.
      continue;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    error_ = std::strerror(errno);
    eof_ = true;
    return false;
  }
}

// Spreadsheet tools start a UTF-8 file with the byte-order mark EF BB BF; it is not part of
// the first field. A short first read is topped up until the three bytes can be compared.
void CsvRecordReader::skip_byte_order_mark() {
  static constexpr unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
  auto matches_so_far = [&] {
    for (std::size_t i = 0; i < len_ && i < sizeof kMark; ++i) {
      if (static_cast<unsigned char>(buffer_[i]) != kMark[i]) return false;
    }
    return true;
  };
  // A file that ends after EF BB leaves pos_ at 0, and those two bytes are handed out as data.
  while (len_ < sizeof kMark && matches_so_far() && !eof_) {
    const ssize_t n = ::read(fd_, buffer_ + len_, kBufferSize - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      filled_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      error_ = std::strerror(errno);
      eof_ = true;
    }
  }
  if (len_ >= sizeof kMark && matches_so_far()) pos_ = sizeof kMark;
}

int CsvRecordReader::peek() {
  if (pos_ == len_ && !fill()) return error_.empty() ? -1 : -2;
  // Without the cast, a byte of 0x80 or above could turn negative and pass for -1 or -2.
  return static_cast<unsigned char>(buffer_[pos_]);
}

int CsvRecordReader::get() {
  const int c = peek();
  if (c >= 0) ++pos_;
  return c;
}

CsvRecordReader::Status CsvRecordReader::fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
  eof_ = true;
  return Status::Failed;
}

CsvRecordReader::Status CsvRecordReader::next(std::vector<std::string>& fields) {
  if (!error_.empty()) return Status::Failed;
  // Blank lines between records are not records.
  for (;;) {
    const int c = peek();
    if (c == -2) return Status::Failed;
    if (c == -1) return Status::End;
    if (c != '\r' && c != '\n') break;
    ++pos_;
  }

  // Counts the fields of this record; strings from the previous record are reused, and the resize
  // at the end drops the surplus.
  std::size_t used = 0;
  for (;;) {
    if (used == fields.size()) fields.emplace_back();
    std::string& field = fields[used++];
    field.clear();

    if (peek() == '"') {
      ++pos_;
      for (;;) {
        if (pos_ == len_ && !fill()) {
          if (!error_.empty()) return Status::Failed;
          return fail(fmt::format("field {} opens a quote that is not closed before the end of "
                                  "the file",
                                  used));
        }
        const char* start = buffer_ + pos_;
        const void* quote = std::memchr(start, '"', len_ - pos_);
        if (quote == nullptr) {
          field.append(start, len_ - pos_);
          pos_ = len_;
          continue;
        }
        const char* q = static_cast<const char*>(quote);
        field.append(start, static_cast<std::size_t>(q - start));
        pos_ = static_cast<std::size_t>(q - buffer_) + 1;
        // This may refill the buffer, so a doubled quote split across two reads is still seen, but
        // q and start must not be used afterwards. The input "a""b" yields a"b.
        const int after = peek();
        if (after == -2) return Status::Failed;
        if (after == '"') {
          field.push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
    }

    // The unquoted field, or what follows a closing quote, up to the next delimiter or line end.
    for (;;) {
      // End of file closes an unquoted field normally, so a last line without a line end is still
      // a record.
      if (pos_ == len_ && !fill()) {
        if (!error_.empty()) return Status::Failed;
        break;
      }
      std::size_t i = pos_;
      while (i < len_) {
        const char b = buffer_[i];
        if (b == delimiter_ || b == '\n' || b == '\r') break;
        ++i;
      }
      field.append(buffer_ + pos_, i - pos_);
      pos_ = i;
      if (i < len_) break;
    }

    // Checked on the whole field, since a multi-byte character may be split between two buffer
    // fills.
    if (!is_valid_utf8(field)) return fail(fmt::format("field {} is not valid UTF-8", used));

    const int end = get();
    if (end == -2) return Status::Failed;
    // Another field always follows a delimiter: "a," at the end of a line gives two fields, the
    // second empty.
    if (end == static_cast<unsigned char>(delimiter_)) continue;
    if (end == '\r') {
      // The LF of a CRLF may lie in the next buffer fill, which peek() loads; a lone CR leaves the
      // following byte unread.
      const int lf = peek();
      if (lf == -2) return Status::Failed;
      if (lf == '\n') ++pos_;
    }
    break;
  }
  fields.resize(used);
  return Status::Record;
}

}  // namespace tovlex::cypher

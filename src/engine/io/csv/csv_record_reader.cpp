#include "engine/io/csv/csv_record_reader.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engine/util/utf8.h"

namespace tovlex::io {

CsvRecordReader::CsvRecordReader(int fd, char delimiter) noexcept
    : fd_(fd), delimiter_(delimiter) {
  dialect_.delimiter.assign(1, delimiter);
}

CsvRecordReader::CsvRecordReader(int fd, CsvDialect dialect) noexcept
    : fd_(fd),
      dialect_(std::move(dialect)),
      delimiter_(dialect_.delimiter.empty() ? ',' : dialect_.delimiter.front()),
      quote_(dialect_.quote) {}

CsvRecordReader::~CsvRecordReader() {
  if (fd_ >= 0) ::close(fd_);
}

CsvRecordReader::CsvRecordReader(CsvRecordReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dialect_(std::move(other.dialect_)),
      delimiter_(other.delimiter_),
      quote_(other.quote_),
      pos_(other.pos_),
      len_(other.len_),
      eof_(other.eof_),
      filled_(other.filled_),
      record_start_(other.record_start_),
      error_(std::move(other.error_)),
      failure_(other.failure_),
      line_number_(other.line_number_) {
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
      continue;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    error_ = std::strerror(errno);
    failure_ = Failure::Read;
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
  while (len_ < sizeof kMark && matches_so_far() && !eof_) {
    const ssize_t n = ::read(fd_, buffer_ + len_, kBufferSize - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      filled_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      error_ = std::strerror(errno);
      failure_ = Failure::Read;
      eof_ = true;
    }
  }
  if (len_ >= sizeof kMark && matches_so_far()) pos_ = sizeof kMark;
}

int CsvRecordReader::peek() {
  if (pos_ == len_ && !fill()) return error_.empty() ? -1 : -2;
  return static_cast<unsigned char>(buffer_[pos_]);
}

int CsvRecordReader::get() {
  const int c = peek();
  if (c >= 0) ++pos_;
  return c;
}

CsvRecordReader::Status CsvRecordReader::fail(Failure kind, std::string text) {
  if (error_.empty()) {
    error_ = std::move(text);
    failure_ = kind;
  }
  eof_ = true;
  return Status::Failed;
}

CsvRecordReader::Status CsvRecordReader::next(std::vector<std::string>& fields) {
  if (!error_.empty()) return Status::Failed;
  return dialect_.lines ? next_line_mode(fields) : next_record_mode(fields);
}

CsvRecordReader::Status CsvRecordReader::next_record_mode(std::vector<std::string>& fields) {
  // Blank lines between records are not records.
  for (;;) {
    const int c = peek();
    if (c == -2) return Status::Failed;
    if (c == -1) return Status::End;
    if (c != '\r' && c != '\n') break;
    ++pos_;
  }
  record_start_ = bytes_taken();

  std::size_t used = 0;
  for (;;) {
    if (used == fields.size()) fields.emplace_back();
    std::string& field = fields[used++];
    field.clear();

    if (peek() == static_cast<unsigned char>(quote_)) {
      ++pos_;
      for (;;) {
        const int found = take_until(quote_, field);
        if (found == -2) return Status::Failed;
        if (found == 0)
          return fail(Failure::Syntax,
                      fmt::format("field {} opens a quote that is not closed before the end of "
                                  "the file",
                                  used));
        const int after = peek();
        if (after == -2) return Status::Failed;
        if (after == static_cast<unsigned char>(quote_)) {
          field.push_back(quote_);
          ++pos_;
          continue;
        }
        break;
      }
    }

    // The unquoted field, or what follows a closing quote, up to the next delimiter or line end.
    for (;;) {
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

    if (dialect_.check_utf8 && !is_valid_utf8(field))
      return fail(Failure::Syntax, fmt::format("field {} is not valid UTF-8", used));

    const int end = get();
    if (end == -2) return Status::Failed;
    if (end == static_cast<unsigned char>(delimiter_)) continue;
    if (end == '\r') {
      const int lf = peek();
      if (lf == -2) return Status::Failed;
      if (lf == '\n') ++pos_;
    }
    break;
  }
  fields.resize(used);
  return Status::Record;
}

// ---- line mode ---------------------------------------------------------------------------------

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Splits a record held in memory by the quoting rules of record mode. Gives 0 when the record
// is complete, else the 1-based position of the field whose quote is still open at its end.
std::size_t split_quoted(std::string_view text, char delimiter, char quote,
                         std::vector<std::string>& fields) {
  std::size_t used = 0;
  std::size_t i = 0;
  for (;;) {
    if (used == fields.size()) fields.emplace_back();
    std::string& field = fields[used++];
    field.clear();
    if (i < text.size() && text[i] == quote) {
      ++i;
      for (;;) {
        const std::size_t q = text.find(quote, i);
        if (q == std::string_view::npos) {
          fields.resize(used);
          return used;
        }
        field.append(text.substr(i, q - i));
        i = q + 1;
        if (i < text.size() && text[i] == quote) {
          field.push_back(quote);
          ++i;
          continue;
        }
        break;
      }
    }
    const std::size_t d = text.find(delimiter, i);
    if (d == std::string_view::npos) {
      field.append(text.substr(i));
      break;
    }
    field.append(text.substr(i, d - i));
    i = d + 1;
  }
  fields.resize(used);
  return 0;
}

void split_text(std::string_view text, std::string_view delimiter,
                std::vector<std::string>& fields) {
  std::size_t used = 0;
  std::size_t i = 0;
  for (;;) {
    if (used == fields.size()) fields.emplace_back();
    std::string& field = fields[used++];
    const std::size_t d = text.find(delimiter, i);
    if (d == std::string_view::npos) {
      field.assign(text.substr(i));
      break;
    }
    field.assign(text.substr(i, d - i));
    i = d + delimiter.size();
  }
  fields.resize(used);
}

}  // namespace

std::optional<std::string> describe_utf8_error(std::string_view text) {
  const std::optional<Utf8Error> e = utf8_first_error(text);
  if (!e) return std::nullopt;
  if (e->error_len == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", e->valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e->error_len,
                     e->valid_up_to);
}

CsvRecordReader::Status CsvRecordReader::read_physical_line(std::string& out, bool& had_lf) {
  out.clear();
  had_lf = false;
  if (peek() == -2) return Status::Failed;
  if (peek() == -1) return Status::End;
  const int found = take_until('\n', out);
  if (found == -2) return Status::Failed;
  had_lf = found == 1;
  return Status::Record;
}

int CsvRecordReader::take_until(char stop, std::string& out) {
  for (;;) {
    if (pos_ == len_ && !fill()) return error_.empty() ? 0 : -2;
    const char* start = buffer_ + pos_;
    const void* hit = std::memchr(start, stop, len_ - pos_);
    if (hit == nullptr) {
      out.append(start, len_ - pos_);
      pos_ = len_;
      continue;
    }
    const char* end = static_cast<const char*>(hit);
    out.append(start, static_cast<std::size_t>(end - start));
    pos_ = static_cast<std::size_t>(end - buffer_) + 1;
    return 1;
  }
}

bool CsvRecordReader::decode_line(const std::string& raw, std::string& out) {
  if (dialect_.encoding == TextEncoding::Latin1) {
    out.clear();
    out.reserve(raw.size());
    for (unsigned char c : raw) append_utf8(out, static_cast<char32_t>(c));
    return true;
  }
  if (std::optional<std::string> bad = describe_utf8_error(raw)) {
    fail(Failure::Decode, std::move(*bad));
    return false;
  }
  out = raw;
  return true;
}

CsvRecordReader::Status CsvRecordReader::next_clean_line(std::string& out) {
  for (;;) {
    bool had_lf = false;
    const Status st = read_physical_line(raw_line_, had_lf);
    if (st != Status::Record) return st;
    ++line_number_;
    last_line_had_cr_ = !raw_line_.empty() && raw_line_.back() == '\r';
    if (last_line_had_cr_) raw_line_.pop_back();
    // (A byte-order mark at the start of line 1 was dropped when the buffer was first filled.)
    if (line_number_ <= dialect_.skip_lines || raw_line_.empty()) continue;
    if (!decode_line(raw_line_, out)) return Status::Failed;
    if (dialect_.comment_prefix && starts_with(out, *dialect_.comment_prefix)) continue;
    return Status::Record;
  }
}

CsvRecordReader::Status CsvRecordReader::next_line_mode(std::vector<std::string>& fields) {
  const Status st = next_clean_line(record_);
  if (st != Status::Record) return st;
  const std::string_view suffix =
      dialect_.line_suffix ? std::string_view(*dialect_.line_suffix) : std::string_view();
  if (dialect_.delimiter.size() != 1) {
    if (!suffix.empty() && ends_with(record_, suffix)) record_.resize(record_.size() - suffix.size());
    split_text(record_, dialect_.delimiter, fields);
    return Status::Record;
  }
  // A quoted field left open at the end of the line takes the following physical lines as
  // they are, with the line ends the file has there.
  for (;;) {
    const std::size_t open = split_quoted(record_, delimiter_, quote_, fields);
    if (open == 0) break;
    bool had_lf = false;
    const Status more = read_physical_line(raw_line_, had_lf);
    if (more == Status::Failed) return Status::Failed;
    if (more == Status::End)
      return fail(Failure::Syntax,
                  fmt::format("field {} opens a quote that is not closed before the end of the "
                              "file",
                              open));
    ++line_number_;
    // The line end just consumed: LF, or CR LF when the line had a CR before it.
    record_.append(last_line_had_cr_ ? "\r\n" : "\n");
    last_line_had_cr_ = !raw_line_.empty() && raw_line_.back() == '\r';
    if (last_line_had_cr_) raw_line_.pop_back();
    if (!decode_line(raw_line_, line_)) return Status::Failed;
    record_ += line_;
  }
  if (!suffix.empty() && ends_with(record_, suffix)) {
    std::string stripped(record_, 0, record_.size() - suffix.size());
    std::vector<std::string> parsed;
    if (split_quoted(stripped, delimiter_, quote_, parsed) == 0) fields = std::move(parsed);
  }
  return Status::Record;
}

}  // namespace tovlex::io

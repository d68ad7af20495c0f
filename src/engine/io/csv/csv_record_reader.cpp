#include "engine/io/csv/csv_record_reader.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engine/util/utf8.h"
#include "engine/util/utf8_refusal.h"

namespace tovlex::io {

CsvRecordReader::CsvRecordReader(int fd, char delimiter) noexcept
    : fd_(fd), delimiter_(delimiter), buffer_(new char[kBufferSize]) {
  dialect_.delimiter.assign(1, delimiter);
}

CsvRecordReader::CsvRecordReader(int fd, CsvDialect dialect) noexcept
    : fd_(fd),
      dialect_(std::move(dialect)),
      delimiter_(dialect_.delimiter.empty() ? ',' : dialect_.delimiter.front()),
      quote_(dialect_.quote),
      buffer_(new char[kBufferSize]) {}

CsvRecordReader::~CsvRecordReader() {
  if (fd_ >= 0) ::close(fd_);
}

CsvRecordReader::CsvRecordReader(CsvRecordReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dialect_(std::move(other.dialect_)),
      delimiter_(other.delimiter_),
      quote_(other.quote_),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      pos_(other.pos_),
      len_(other.len_),
      eof_(other.eof_),
      filled_(other.filled_),
      record_start_(other.record_start_),
      error_(std::move(other.error_)),
      failure_(other.failure_),
      bad_text_(std::move(other.bad_text_)),
      line_number_(other.line_number_) {}

std::optional<std::uint64_t> CsvRecordReader::file_size() const noexcept {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool CsvRecordReader::fill() {
  // Called once the buffer is used up: its bytes are all dropped. (A first read may give
  // nothing but the byte-order mark.)
  pos_ = 0;
  len_ = 0;
  while (fill_more())
    if (pos_ < len_) return true;
  return false;
}

bool CsvRecordReader::fill_more() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == capacity_) {
    std::unique_ptr<char[]> bigger(new char[capacity_ * 2]);
    std::memcpy(bigger.get(), buffer_.get(), len_);
    buffer_ = std::move(bigger);
    capacity_ *= 2;
  }
  for (;;) {
    const bool first = filled_ == 0;
    const ssize_t n = ::read(fd_, buffer_.get() + len_, capacity_ - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      filled_ += static_cast<std::size_t>(n);
      if (first) skip_byte_order_mark();
      return true;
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
    const ssize_t n = ::read(fd_, buffer_.get() + len_, capacity_ - len_);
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
  if (dialect_.lines) return next_line_mode(fields);
  const Status st = next_record_mode(views_);
  if (st != Status::Record) return st;
  fields.resize(views_.size());
  for (std::size_t i = 0; i < views_.size(); ++i) fields[i].assign(views_[i]);
  return st;
}

CsvRecordReader::Status CsvRecordReader::next_views(std::vector<std::string_view>& fields) {
  if (!error_.empty()) return Status::Failed;
  if (!dialect_.lines) return next_record_mode(fields);
  const Status st = next_line_mode(line_fields_);
  if (st != Status::Record) return st;
  fields.assign(line_fields_.begin(), line_fields_.end());
  return st;
}

bool CsvRecordReader::quoted_any(const char* buf) const noexcept {
  for (const auto& [start, stop] : bounds_)
    if (start < stop && buf[start] == quote_) return true;
  return false;
}

// A record is first delimited in the buffer (field by field, by the quoting rules) without
// changing a byte; when the buffer ends before the record does, more is read behind the bytes
// kept and the record is delimited again. Only a complete record is unescaped, in place: a
// quoted field's text never grows, so it is written over its own bytes from its opening quote.
CsvRecordReader::Status CsvRecordReader::next_record_mode(std::vector<std::string_view>& fields) {
  // Blank lines between records are not records.
  for (;;) {
    if (pos_ == len_) {
      // (A first read may give nothing but the byte-order mark.)
      if (!fill_more()) return error_.empty() ? Status::End : Status::Failed;
      continue;
    }
    const char c = buffer_[pos_];
    if (c != '\r' && c != '\n') break;
    ++pos_;
  }
  record_start_ = bytes_taken();

  std::size_t end = 0;  // where the next record starts
  bool open_quote = false;
  // Bytes above all three stop bytes (most of them) are passed over with one comparison.
  const auto top = std::max({static_cast<unsigned char>(delimiter_), static_cast<unsigned char>('\n'),
                             static_cast<unsigned char>('\r')});
  for (;;) {
    const char* buf = buffer_.get();
    bounds_.clear();
    open_quote = false;
    unsigned char seen = 0;
    bool complete = false;
    std::size_t i = pos_;
    for (;;) {
      const std::size_t start = i;
      if (i < len_ && buf[i] == quote_) {
        ++i;
        bool closed = false;
        for (;;) {
          const void* hit = std::memchr(buf + i, quote_, len_ - i);
          if (hit == nullptr) break;
          i = static_cast<std::size_t>(static_cast<const char*>(hit) - buf) + 1;
          if (i == len_ && !eof_) break;  // a doubled quote may follow: read on first
          if (i < len_ && buf[i] == quote_) {
            ++i;
            continue;
          }
          closed = true;
          break;
        }
        if (!closed) {
          open_quote = true;
          break;
        }
      }
      i = find_field_end(buf, i, len_, delimiter_, seen);
      while (i < len_) {
        const auto b = static_cast<unsigned char>(buf[i]);
        seen |= b;
        if (b <= top && (buf[i] == delimiter_ || b == '\n' || b == '\r')) break;
        ++i;
      }
      if (i == len_) {
        if (!eof_) break;
        bounds_.emplace_back(start, i);
        end = i;
        complete = true;
        break;
      }
      bounds_.emplace_back(start, i);
      if (buf[i] == delimiter_) {
        ++i;
        continue;
      }
      end = i + 1;
      if (buf[i] == '\r' && end < len_ && buf[end] == '\n') ++end;
      complete = true;
      break;
    }
    if (complete) {
      // (Quoted text is not looked at byte by byte: a quoted field counts as not ASCII.)
      last_ascii_ = seen < 0x80 && !quoted_any(buf);
      break;
    }
    if (open_quote && eof_) break;
    if (!fill_more() && !error_.empty()) return Status::Failed;
  }

  // Unescape and check the fields delimited so far (all of them, unless a quote stays open).
  char* buf = buffer_.get();
  fields.clear();
  for (std::size_t k = 0; k < bounds_.size(); ++k) {
    auto [start, stop] = bounds_[k];
    std::size_t w = start;
    if (start < stop && buf[start] == quote_) {
      std::size_t i = start + 1;
      for (;;) {
        const char* q = static_cast<const char*>(std::memchr(buf + i, quote_, stop - i));
        const std::size_t at = static_cast<std::size_t>(q - buf);
        std::memmove(buf + w, buf + i, at - i);
        w += at - i;
        i = at + 1;
        if (i < stop && buf[i] == quote_) {
          buf[w++] = quote_;
          ++i;
          continue;
        }
        break;
      }
      std::memmove(buf + w, buf + i, stop - i);
      w += stop - i;
    } else {
      w = stop;
    }
    const std::string_view field(buf + start, w - start);
    if (dialect_.check_utf8 && !is_valid_utf8(field)) {
      bad_text_ = BadText{k, describe_invalid_utf8(field).value_or("a byte")};
      return fail(Failure::Syntax,
                  fmt::format("field {} is not valid UTF-8 ({})", k + 1, bad_text_->what));
    }
    fields.push_back(field);
  }
  if (open_quote)
    return fail(Failure::Syntax,
                fmt::format("field {} opens a quote that is not closed before the end of the file",
                            bounds_.size() + 1));
  pos_ = end;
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

std::size_t find_field_end(const char* p, std::size_t i, std::size_t n, char delimiter,
                           unsigned char& seen) noexcept {
  if constexpr (std::endian::native != std::endian::little) return i;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t d = kOnes * static_cast<unsigned char>(delimiter);
  const std::uint64_t lf = kOnes * static_cast<unsigned char>('\n');
  const std::uint64_t cr = kOnes * static_cast<unsigned char>('\r');
  // The high bit of every zero byte (and possibly of bytes above one, never below the first).
  auto zeros = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::uint64_t all = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t hit = zeros(w ^ d) | zeros(w ^ lf) | zeros(w ^ cr);
    if (hit != 0) {
      const int k = std::countr_zero(hit) / 8;
      if (k > 0) all |= w & (~std::uint64_t{0} >> (64 - 8 * k));
      if (all & kHighs) seen |= 0x80;
      return i + static_cast<std::size_t>(k);
    }
    all |= w;
  }
  if (all & kHighs) seen |= 0x80;
  return i;
}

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
    const char* start = buffer_.get() + pos_;
    const void* hit = std::memchr(start, stop, len_ - pos_);
    if (hit == nullptr) {
      out.append(start, len_ - pos_);
      pos_ = len_;
      continue;
    }
    const char* end = static_cast<const char*>(hit);
    out.append(start, static_cast<std::size_t>(end - start));
    pos_ = static_cast<std::size_t>(end - buffer_.get()) + 1;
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

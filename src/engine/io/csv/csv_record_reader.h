// The one streaming reader of delimited text records over an open file descriptor. LOAD CSV,
// the blueprint's `csv` inputs and its `delimited` inputs all read through it.
//
// Record mode (CsvDialect::lines false, the LOAD CSV and plain CSV form): fields are separated
// by one delimiter byte; a field that starts with the quote byte is quoted, runs to the next
// lone quote and may hold delimiters and line ends, a doubled quote inside it standing for one
// quote; a quote anywhere else is an ordinary byte, and bytes after the closing quote up to the
// next delimiter join the field. There is no escape character and no comment line. A record
// ends at CR, LF or CRLF; an empty line is no record. Records may hold different numbers of
// fields and fields are never trimmed. With `check_utf8` every field must be valid UTF-8; a
// quoted field must be closed before the file ends. A UTF-8 byte-order mark at the very start
// of the file is dropped.
//
// Line mode (CsvDialect::lines true, the blueprint's delimited text): the file is read one
// physical line at a time and each line is cleaned before it is parsed: its LF and then one CR
// are removed, the first `skip_lines` lines and empty lines are dropped, the line is decoded
// (UTF-8 checked, or Latin-1 turned into UTF-8), lines starting with `comment_prefix` are
// dropped and a trailing `line_suffix` is removed once. With a one-byte delimiter the cleaned
// line is parsed with the quoting rules above; a record whose quoted field is still open at
// the end of the line goes on over the next physical lines, which are decoded but not cleaned
// (their blank lines, comment-like lines and line ends belong to the field), and the suffix is
// looked for at the end of the whole record. With a longer delimiter every cleaned line is one
// record split at each occurrence of the delimiter text, and quotes are ordinary text.
//
// The file is read through a buffer of kBufferSize bytes that grows only to hold a record longer
// than it, so memory stays bounded by the longest record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovlex::io {

enum class TextEncoding : std::uint8_t { Utf8, Latin1 };

struct CsvDialect {
  // One byte: quoted fields; more (line mode only): split at the text, no quoting.
  std::string delimiter = ",";
  char quote = '"';
  // Line mode and its cleaning rules; the rest of the settings below apply only to it.
  bool lines = false;
  std::uint64_t skip_lines = 0;
  std::optional<std::string> comment_prefix;
  std::optional<std::string> line_suffix;
  TextEncoding encoding = TextEncoding::Utf8;
  // Record mode: refuse a field that is not valid UTF-8. (Line mode always checks its lines.)
  bool check_utf8 = true;
};

class CsvRecordReader {
 public:
  // Takes ownership of `fd` (closed by the destructor). Record mode with one delimiter byte,
  // the double quote and checked UTF-8.
  CsvRecordReader(int fd, char delimiter) noexcept;
  CsvRecordReader(int fd, CsvDialect dialect) noexcept;
  ~CsvRecordReader();
  CsvRecordReader(const CsvRecordReader&) = delete;
  CsvRecordReader& operator=(const CsvRecordReader&) = delete;
  CsvRecordReader(CsvRecordReader&& other) noexcept;
  CsvRecordReader& operator=(CsvRecordReader&&) = delete;

  enum class Status : std::uint8_t { Record, End, Failed };
  // What a failure was: the file could not be read (the system's text), a line was not valid
  // UTF-8 (line mode: the decoder's description, at `failed_line()`), or the text broke the
  // record rules (an unclosed quote, a field that is not UTF-8 in record mode).
  enum class Failure : std::uint8_t { None, Read, Decode, Syntax };

  // Reads the next record into `fields` (replacing their contents). On Failed, `error()` tells
  // why; the reader should not be used again.
  Status next(std::vector<std::string>& fields);
  // The same record as views: record mode gives views of the reader's buffer (a quoted field
  // unescaped in place), line mode of its own copies. They stay valid until the next call.
  Status next_views(std::vector<std::string_view>& fields);
  const std::string& error() const noexcept { return error_; }
  // Record mode: whether the last record read holds only ASCII bytes (false when unsure).
  bool last_record_ascii() const noexcept { return last_ascii_; }
  Failure failure() const noexcept { return failure_; }
  // Record mode, after a field that is not UTF-8 failed the read: its place (from 0) and the
  // words for its first bad bytes, so that a caller with a header can name the column.
  struct BadText {
    std::size_t field = 0;
    std::string what;
  };
  const std::optional<BadText>& bad_text() const noexcept { return bad_text_; }
  // Line mode: the physical line (from 1) a Decode failure is on.
  std::uint64_t failed_line() const noexcept { return line_number_; }
  // Bytes of the file taken by the records read so far.
  std::uint64_t bytes_taken() const noexcept { return filled_ - (len_ - pos_); }
  // Record mode: the byte offset in the file where the last record read starts (after the blank
  // lines before it), for messages that point at a record.
  std::uint64_t record_start() const noexcept { return record_start_; }
  // The size of the file, when it is a regular file.
  std::optional<std::uint64_t> file_size() const noexcept;

  static constexpr std::size_t kBufferSize = 256 * 1024;

 private:
  // The next byte, or -1 at the end of the file (-2 on a read error, with error_ set).
  int get();
  // The byte get() would return next, without taking it.
  int peek();
  bool fill();
  // Keeps the bytes from pos_ on (moved to the front), grows the buffer when they fill it, and
  // reads more after them: false at the end of the file or on a read error (error_ set).
  bool fill_more();
  // Appends the bytes before the next `stop` byte to `out` and takes the stop byte: 1 when it
  // was found, 0 at the end of the file, -2 on a read error.
  int take_until(char stop, std::string& out);
  void skip_byte_order_mark();
  Status fail(Failure kind, std::string text);

  Status next_record_mode(std::vector<std::string_view>& fields);
  // Whether a field of the record delimited in bounds_ is quoted.
  bool quoted_any(const char* buf) const noexcept;
  Status next_line_mode(std::vector<std::string>& fields);
  // One physical line without its LF into `out` (`had_lf` tells whether one ended it): Record,
  // End (no bytes at all) or Failed.
  Status read_physical_line(std::string& out, bool& had_lf);
  // The next line cleaned by the rules between records (suffix not yet removed).
  Status next_clean_line(std::string& out);
  // Decodes `raw` into `out` by the encoding; false (with the failure set) when it is not
  // UTF-8.
  bool decode_line(const std::string& raw, std::string& out);

  int fd_ = -1;
  CsvDialect dialect_;
  char delimiter_ = ',';
  char quote_ = '"';
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = kBufferSize;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  // Bytes read from the file into the buffer so far.
  std::uint64_t filled_ = 0;
  std::uint64_t record_start_ = 0;
  std::string error_;
  Failure failure_ = Failure::None;
  std::optional<BadText> bad_text_;
  // Line mode: physical lines read so far, and reused buffers.
  std::uint64_t line_number_ = 0;
  bool last_line_had_cr_ = false;
  std::string raw_line_;
  std::string line_;
  std::string record_;
  // Record mode: the raw byte range of each field of the record being read; line mode: the
  // fields that next_views hands out.
  std::vector<std::pair<std::size_t, std::size_t>> bounds_;
  std::vector<std::string> line_fields_;
  bool last_ascii_ = false;
  std::vector<std::string_view> views_;
};

// Looks eight bytes at a time for the first delimiter, LF or CR of p[i, n): gives its position,
// or, when there is none, a position at most seven bytes before n from which the rest is to be
// looked at byte by byte. `seen` gets its high bit when a byte passed over is not ASCII.
std::size_t find_field_end(const char* p, std::size_t i, std::size_t n, char delimiter,
                           unsigned char& seen) noexcept;

// The description of the first ill-formed UTF-8 sequence in `text` ("invalid utf-8 sequence of
// 1 bytes from index 3", "incomplete utf-8 byte sequence from index 5"), or nothing when the
// text is valid.
std::optional<std::string> describe_utf8_error(std::string_view text);

}  // namespace tovlex::io

// A streaming reader of CSV records over an open file descriptor.
//
// The rules: fields are separated by one delimiter byte; a field that starts with a double quote
// is quoted, runs to the next lone quote and may hold delimiters and line ends, a doubled quote
// inside it standing for one quote; a quote anywhere else is an ordinary byte, and bytes after
// the closing quote up to the next delimiter join the field. There is no escape character and
// no comment line. A record ends at CR, LF or CRLF; an empty line is no record. Records may
// hold different numbers of fields and fields are never trimmed. Every field must be valid
// UTF-8, and a quoted field must be closed before the file ends. A UTF-8 byte-order mark at the
// very start of the file is dropped.
//
// The file is read through an 8192-byte buffer, so memory stays bounded by the longest record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovlex::cypher {

class CsvRecordReader {
 public:
  // Takes ownership of `fd` (closed by the destructor).
  CsvRecordReader(int fd, char delimiter) noexcept;
  ~CsvRecordReader();
  CsvRecordReader(const CsvRecordReader&) = delete;
  CsvRecordReader& operator=(const CsvRecordReader&) = delete;
  CsvRecordReader(CsvRecordReader&& other) noexcept;
  CsvRecordReader& operator=(CsvRecordReader&&) = delete;

  enum class Status : std::uint8_t { Record, End, Failed };

  // Reads the next record into `fields` (replacing their contents). On Failed, `error()` tells
  // why; the reader should not be used again.
  Status next(std::vector<std::string>& fields);
  const std::string& error() const noexcept { return error_; }
  // Bytes of the file taken by the records read so far.
  std::uint64_t bytes_taken() const noexcept { return filled_ - (len_ - pos_); }
  // The size of the file, when it is a regular file.
  std::optional<std::uint64_t> file_size() const noexcept;

  static constexpr std::size_t kBufferSize = 8192;

 private:
  // The next byte, or -1 at the end of the file (-2 on a read error, with error_ set).
  int get();
  // The byte get() would return next, without taking it.
  int peek();
  bool fill();
  void skip_byte_order_mark();
  Status fail(std::string text);

  int fd_ = -1;
  char delimiter_ = ',';
  char buffer_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  // Bytes read from the file into the buffer so far.
  std::uint64_t filled_ = 0;
  std::string error_;
};

}  // namespace tovlex::cypher

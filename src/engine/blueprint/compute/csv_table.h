// The CSV tables the compute steps read and write.
//
// A step reads its source strictly: a header line, every record as long as the header, every
// field valid UTF-8; the first record that breaks a rule ends the step with the CSV layer's
// text, which points at the record (its number with the header as record 0, its first line,
// its first byte). A step writes with a comma, double quotes only where a field needs them and
// LF record ends.
//
// Outputs are staged: the rows go to a temporary file created exclusively beside the target
// (".tmp" and six random letters or digits) and only a complete table is moved into place, so
// a failing step leaves neither a temporary file nor a half-written output, and an existing
// file is never replaced unless it is this run's own earlier output of the same key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/csv/csv_record_reader.h"

namespace tovlex::compute {

class SourceCsv {
 public:
  // Opens `path`; nothing, with the file system's text in `error`, when it cannot be opened.
  static std::optional<SourceCsv> open(const std::string& path, std::string& error);

  // Reads the header line (a file without one has no columns): nothing, or the CSV error.
  std::optional<std::string> read_header();
  const std::vector<std::string>& header() const noexcept { return header_; }

  enum class Status : std::uint8_t { Row, End, Failed };
  // The next row into `fields`; on Failed, error() holds the CSV error text.
  Status next(std::vector<std::string>& fields);
  // The same row as views of the reader's buffer, valid until the next call; the checks and
  // the failure texts are those of next().
  Status next_views(std::vector<std::string_view>& fields);
  const std::string& error() const noexcept { return error_; }

 private:
  SourceCsv(std::string path, int fd);
  // The CSV layer's text for the last record read failing a rule.
  std::string record_error(std::string_view what);
  // The failure text of the first field of the last record read that is not UTF-8.
  template <class Fields>
  std::optional<std::string> check_utf8(const Fields& fields);
  // The texts of a failed read or of a record whose length is not the header's.
  Status read_failed();
  Status unequal(std::size_t fields);
  // The checks of a record just read (its length, then UTF-8 unless it is all ASCII).
  template <class Fields>
  Status checked(const Fields& fields, bool ascii);
  std::uint64_t line_of(std::uint64_t byte) const;

  std::string path_;
  io::CsvRecordReader reader_;
  std::vector<std::string> header_;
  std::uint64_t record_ = 0;  // records read so far, the header included
  std::string error_;
};

// A buffered CSV writer over a file descriptor it does not own.
class CsvWriter {
 public:
  explicit CsvWriter(int fd) : fd_(fd) { buffer_.reserve(kFlushAt + 4096); }

  // Fields of one record, then end_record(). A write failure is the file system's text.
  void field(std::string_view text);
  std::optional<std::string> end_record();
  template <class Texts>
  std::optional<std::string> record(const Texts& texts) {
    for (const auto& t : texts) field(t);
    return end_record();
  }
  // Writes out what is buffered.
  std::optional<std::string> flush();

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;
  int fd_;
  std::string buffer_;
  std::size_t fields_ = 0;
  bool last_empty_ = false;
};

class StagedCsvWriter {
 public:
  // Where opening or finishing failed, with the message in the label's words.
  struct Failure {
    enum class Stage : std::uint8_t { NoParent, CreateDir, Stage, Flush, Publish };
    Stage stage;
    std::string cause;    // the file system's text (empty for NoParent)
    std::string message;  // "{label}: create {dir}: {cause}", ...
  };

  // Creates the target's folder when missing and the temporary file in it. `may_replace`
  // allows finish() to replace a file at the target (this run's own earlier output).
  static std::optional<StagedCsvWriter> open(std::string final_path, std::string label,
                                             bool may_replace, Failure& failure);
  StagedCsvWriter(StagedCsvWriter&& o) noexcept;
  StagedCsvWriter& operator=(StagedCsvWriter&&) = delete;
  StagedCsvWriter(const StagedCsvWriter&) = delete;
  ~StagedCsvWriter();

  CsvWriter& csv() noexcept { return csv_; }
  // Writes out the rows and moves the file onto the target. Either way the writer is spent and
  // no temporary file is left.
  std::optional<Failure> finish();
  const std::string& final_path() const noexcept { return final_; }

 private:
  StagedCsvWriter(std::string final_path, std::string label, std::string temp, int fd,
                  bool may_replace);
  void discard() noexcept;

  std::string final_;
  std::string label_;
  std::string temp_;
  int fd_ = -1;
  bool may_replace_ = false;
  CsvWriter csv_;
};

}  // namespace tovlex::compute

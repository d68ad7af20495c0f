/*
 * Reads source tables record by record with errors that name their position, and writes result
 * tables through a temporary file. On the reading side read_header must come first, because each
 * later record is measured against its field count. On the writing side CsvWriter gathers quoted
 * fields in a buffer, and StagedCsvWriter owns the descriptor and the temporary file until finish
 * gives the table its final name. A staged writer destroyed before that removes its temporary
 * file, so callers can simply return on an error.
 */
#include "engine/blueprint/compute/csv_table.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "engine/blueprint/compute/messages.h"
#include "engine/blueprint/compute/paths.h"
#include "engine/blueprint/input/row_table.h"
#include "engine/util/durable_file.h"
#include "engine/util/utf8.h"

namespace tovlex::compute {

namespace {

io::CsvDialect source_dialect() {
  io::CsvDialect d;
  // Fields are checked here, so that the message can name the field.
  d.check_utf8 = false;
  return d;
}

// A write may take fewer bytes than offered, so the rest is offered again until nothing is left;
// an interrupted call is repeated. On failure part of the bytes may already be in the file.
bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool needs_quotes(std::string_view text) {
  for (const char c : text)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  return false;
}

// The generator is seeded once per thread. A suffix may still repeat, which the exclusive create
// in StagedCsvWriter::open detects.
std::string random_suffix() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(6, ' ');
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  for (char& c : out) c = kChars[pick(rng)];
  return out;
}

// Bounds the tries for an unused temporary name, so that a crowded directory ends in an error and
// not an endless loop.
constexpr int kStageAttempts = 128;

}  // namespace

// ---- reading ------------------------------------------------------------------------------

SourceCsv::SourceCsv(std::string path, int fd)
    : path_(std::move(path)), reader_(fd, source_dialect()) {}

std::optional<SourceCsv> SourceCsv::open(const std::string& path, std::string& error) {
  std::string reason;
  int err = 0;
  const int fd = open_regular_input(path, reason, &err);
  if (fd < 0) {
    // The system's error text is preferred; `reason` serves refusals that carry no error number.
    error = err != 0 ? os_error_text(err) : reason;
    return std::nullopt;
  }
  return SourceCsv(path, fd);
}

std::uint64_t SourceCsv::line_of(std::uint64_t byte) const {
  // Only a failing record needs its line, so lines are counted again from the file then.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t line = 1;
  std::uint64_t offset = 0;
  char buf[1 << 14];
  while (offset < byte) {
    // Never reads beyond `byte`, so a newline at or after the record's start is not counted.
    const ssize_t n = ::read(fd, buf, std::min<std::uint64_t>(sizeof buf, byte - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) line += buf[i] == '\n';
    offset += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return line;
}

std::string SourceCsv::record_error(std::string_view what) {
  // Callers raise `record_` before they come here, so `record_ - 1` is the record's position from
  // 0, with the header as record 0.
  const std::uint64_t byte = reader_.record_start();
  return fmt::format("CSV error: record {} (line: {}, byte: {}): {}", record_ - 1, line_of(byte),
                     byte, what);
}

template <class Fields>
std::optional<std::string> SourceCsv::check_utf8(const Fields& fields) {
  // Stops at the first bad field and reports its position from 0. It is a template because records
  // arrive as strings or as views.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (is_valid_utf8(fields[i])) continue;
    const std::uint64_t byte = reader_.record_start();
    return fmt::format(msg::kCsvParseAt, record_ - 1, line_of(byte), i, byte,
                       io::describe_utf8_error(fields[i]).value_or("invalid utf-8"));
  }
  return std::nullopt;
}

std::optional<std::string> SourceCsv::read_header() {
  switch (reader_.next(header_)) {
    case io::CsvRecordReader::Status::End:
      // An empty file is no error here: the header is left empty, and a caller finds out when it
      // looks for a column.
      header_.clear();
      return std::nullopt;
    case io::CsvRecordReader::Status::Failed:
      ++record_;
      // A failed read of the file is reported as it stands, while a malformed record also gets its
      // record, line and byte.
      return reader_.failure() == io::CsvRecordReader::Failure::Read
                 ? reader_.error()
                 : record_error(reader_.error());
    case io::CsvRecordReader::Status::Record:
      break;
  }
  ++record_;
  if (auto bad = check_utf8(header_)) return bad;
  // A step reads a column by its name, so the cells of a second column of one name would be
  // left behind.
  if (std::optional<std::string> name = blueprint::repeated_column_name(header_))
    return fmt::format("column '{}' appears more than once in the CSV header — rename one of them",
                       *name);
  return std::nullopt;
}

SourceCsv::Status SourceCsv::read_failed() {
  // The failing record is counted first, because record_error subtracts one again.
  ++record_;
  error_ = reader_.failure() == io::CsvRecordReader::Failure::Read
               ? reader_.error()
               : record_error(reader_.error());
  return Status::Failed;
}

SourceCsv::Status SourceCsv::unequal(std::size_t fields) {
  const std::uint64_t byte = reader_.record_start();
  error_ = fmt::format(msg::kCsvUnequalAt, record_ - 1, line_of(byte), byte, fields,
                       header_.size());
  return Status::Failed;
}

template <class Fields>
SourceCsv::Status SourceCsv::checked(const Fields& fields, bool ascii) {
  ++record_;
  // The field count is compared before the text is checked, so a record wrong in both ways is
  // reported as unequal.
  if (fields.size() != header_.size()) return unequal(fields.size());
  // A record of ASCII bytes only is valid UTF-8 as it stands.
  if (ascii) return Status::Row;
  if (auto bad = check_utf8(fields)) {
    error_ = std::move(*bad);
    return Status::Failed;
  }
  return Status::Row;
}

SourceCsv::Status SourceCsv::next(std::vector<std::string>& fields) {
  switch (reader_.next(fields)) {
    case io::CsvRecordReader::Status::End: return Status::End;
    case io::CsvRecordReader::Status::Failed: return read_failed();
    case io::CsvRecordReader::Status::Record: break;
  }
  // This path makes no use of the ASCII shortcut, so the fields of each record of the right size
  // are checked as UTF-8.
  return checked(fields, false);
}

SourceCsv::Status SourceCsv::next_views(std::vector<std::string_view>& fields) {
  switch (reader_.next_views(fields)) {
    case io::CsvRecordReader::Status::End: return Status::End;
    case io::CsvRecordReader::Status::Failed: return read_failed();
    case io::CsvRecordReader::Status::Record: break;
  }
  // The reader knows whether the record held only ASCII bytes, which spares `checked` a second
  // pass over the text.
  return checked(fields, reader_.last_record_ascii());
}

// ---- writing ------------------------------------------------------------------------------

void CsvWriter::field(std::string_view text) {
  // The comma goes before a field, never after one, so a record needs no trimming; end_record
  // resets the count for the next.
  if (fields_ > 0) buffer_ += ',';
  ++fields_;
  last_empty_ = text.empty();
  if (!needs_quotes(text)) {
    buffer_ += text;
    return;
  }
  // Inner quotes are doubled: a"b is written as "a""b".
  buffer_ += '"';
  for (const char c : text) {
    if (c == '"') buffer_ += '"';
    buffer_ += c;
  }
  buffer_ += '"';
}

std::optional<std::string> CsvWriter::end_record() {
  // A record of one empty field would read back as a blank line, which is no record.
  if (fields_ == 1 && last_empty_) buffer_ += "\"\"";
  buffer_ += '\n';
  fields_ = 0;
  // Full buffers are written out here, so an error may concern earlier records too. Records below
  // the threshold stay in memory until a later flush.
  if (buffer_.size() >= kFlushAt) return flush();
  return std::nullopt;
}

std::optional<std::string> CsvWriter::flush() {
  int err = 0;
  const bool ok = write_all(fd_, buffer_, err);
  // The buffer is emptied even on failure, so the lost bytes cannot be written by a second call;
  // the writer has to be given up.
  buffer_.clear();
  if (!ok) return os_error_text(err);
  return std::nullopt;
}

StagedCsvWriter::StagedCsvWriter(std::string final_path, std::string label, std::string temp,
                                 int fd, bool may_replace)
    : final_(std::move(final_path)),
      label_(std::move(label)),
      temp_(std::move(temp)),
      fd_(fd),
      may_replace_(may_replace),
      csv_(fd) {}

// The source is left without descriptor or temporary name, so its destructor neither closes nor
// deletes what now belongs to the new object. The name is cleared explicitly because a moved-from
// string may hold any text.
StagedCsvWriter::StagedCsvWriter(StagedCsvWriter&& o) noexcept
    : final_(std::move(o.final_)),
      label_(std::move(o.label_)),
      temp_(std::move(o.temp_)),
      fd_(std::exchange(o.fd_, -1)),
      may_replace_(o.may_replace_),
      csv_(std::move(o.csv_)) {
  o.temp_.clear();
}

StagedCsvWriter::~StagedCsvWriter() { discard(); }

// Both members are reset, so a second call, such as the destructor's after a failed finish, does
// nothing.
void StagedCsvWriter::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

std::optional<StagedCsvWriter> StagedCsvWriter::open(std::string final_path, std::string label,
                                                     bool may_replace, Failure& failure) {
  using Stage = Failure::Stage;
  const std::size_t slash = final_path.rfind('/');
  if (slash == std::string::npos || slash + 1 == final_path.size()) {
    failure = {Stage::NoParent, "", fmt::format("{}: output {} has no parent", label, final_path)};
    return std::nullopt;
  }
  // For "/out.csv" the slash is at 0 and the cut would be empty, so the root directory is named
  // directly.
  const std::string dir = slash == 0 ? "/" : final_path.substr(0, slash);
  if (auto err = create_directories(dir)) {
    std::string cause = os_error_text(*err);
    failure = {Stage::CreateDir, cause, fmt::format("{}: create {}: {}", label, dir, cause)};
    return std::nullopt;
  }
  int err = EEXIST;
  for (int attempt = 0; attempt < kStageAttempts; ++attempt) {
    // The temporary file lies in the target's own directory, which keeps the later rename within
    // one directory.
    std::string temp = fmt::format("{}/.tmp{}", dir, random_suffix());
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0)
      return StagedCsvWriter(std::move(final_path), std::move(label), std::move(temp), fd,
                             may_replace);
    err = errno;
    if (err != EEXIST) break;
  }
  std::string cause = err == EEXIST ? "too many temporary files exist" : os_error_text(err);
  failure = {Stage::Stage, cause, fmt::format("{}: stage {}: {}", label, final_path, cause)};
  return std::nullopt;
}

std::optional<StagedCsvWriter::Failure> StagedCsvWriter::finish() {
  using Stage = Failure::Stage;
  // The order is flush, close, rename: the final name must not appear before the last buffered
  // bytes are in the file.
  if (auto err = csv_.flush()) {
    Failure f{Stage::Flush, *err, fmt::format("{}: flush {}: {}", label_, final_, *err)};
    discard();
    return f;
  }
  // The outputs are derived tables that the next build writes again, so they are not forced
  // to stable storage; the rename alone keeps a reader from seeing a partial table.
  ::close(std::exchange(fd_, -1));
  int rc = 0;
  // Replacing is allowed only when the caller said so on opening; otherwise an existing target
  // makes the rename fail and stays untouched.
  if (may_replace_) {
    rc = ::rename(temp_.c_str(), final_.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link refuses an existing target
      // the same way.
      rc = ::link(temp_.c_str(), final_.c_str());
      // The link leaves the file with two names, so the temporary one is removed.
      if (rc == 0) ::unlink(temp_.c_str());
    }
  }
  if (rc != 0) {
    // `errno` is read before other calls can change it, and the failure is built before `discard`
    // runs.
    std::string cause = os_error_text(errno);
    Failure f{Stage::Publish, cause, fmt::format("{}: publish {}: {}", label_, final_, cause)};
    discard();
    return f;
  }
  // The temporary name is gone by now; clearing it keeps the destructor from unlinking a file that
  // later takes that name.
  temp_.clear();
  return std::nullopt;
}

}  // namespace tovlex::compute

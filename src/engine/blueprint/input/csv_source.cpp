#include "engine/blueprint/input/csv_source.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/load_csv/csv_record_reader.h"

namespace tovlex::blueprint {

namespace {

using Reader = cypher::CsvRecordReader;

// An open file with its header read, or the message of the failure.
struct OpenCsv {
  std::optional<Reader> reader;
  std::vector<std::string> header;
  std::string error;
};

OpenCsv open_csv(const std::string& written, const std::string& resolved) {
  OpenCsv out;
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = fmt::format("CSV open {}: {}", written, std::strerror(errno));
    return out;
  }
  out.reader.emplace(fd, ',');
  if (out.reader->next(out.header) == Reader::Status::Failed) {
    out.error = fmt::format("CSV header {}: {}", written, out.reader->error());
    out.reader.reset();
  }
  return out;
}

class CsvChunks final : public RowChunks {
 public:
  // A chunk size of 0 counts as 1, as for every other source: a pass that yields nothing
  // would let a streamed build finish "successfully" without having read a row.
  CsvChunks(std::string written, OpenCsv open, std::uint64_t n)
      : written_(std::move(written)), open_(std::move(open)), n_(n == 0 ? 1 : n) {}

  std::optional<RowTableResult> next() override {
    if (done_) return std::nullopt;
    RowTable chunk;
    chunk.columns = open_.header;
    std::vector<std::string> fields;
    while (chunk.row_count() < n_) {
      Reader::Status st = open_.reader->next(fields);
      if (st == Reader::Status::End) {
        done_ = true;
        break;
      }
      if (st == Reader::Status::Failed) {
        done_ = true;
        return RowTableResult(fmt::format("CSV row {}: {}", written_, open_.reader->error()));
      }
      chunk.push_text_row(std::move(fields), ++row_);
      fields = {};
    }
    if (chunk.row_count() == 0) return std::nullopt;
    return RowTableResult(std::move(chunk));
  }

 private:
  std::string written_;
  OpenCsv open_;
  std::uint64_t n_;
  std::uint64_t row_ = 0;
  bool done_ = false;
};

}  // namespace

CsvSource::CsvSource(std::string written, std::string resolved)
    : written_(std::move(written)), resolved_(std::move(resolved)) {}

std::optional<std::uint64_t> CsvSource::size_bytes() const {
  struct stat st {};
  if (::stat(resolved_.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

RowTableResult CsvSource::load() const {
  OpenCsv open = open_csv(written_, resolved_);
  if (!open.reader) return open.error;
  RowTable table;
  table.columns = open.header;
  std::vector<std::string> fields;
  std::uint64_t row = 0;
  for (;;) {
    Reader::Status st = open.reader->next(fields);
    if (st == Reader::Status::End) break;
    if (st == Reader::Status::Failed)
      return fmt::format("CSV row {}: {}", written_, open.reader->error());
    table.push_text_row(std::move(fields), ++row);
    fields = {};
  }
  return table;
}

RowChunksResult CsvSource::chunks(std::uint64_t chunk_size) const {
  OpenCsv open = open_csv(written_, resolved_);
  if (!open.reader) return open.error;
  return std::unique_ptr<RowChunks>(
      std::make_unique<CsvChunks>(written_, std::move(open), chunk_size));
}

std::optional<std::string> CsvSource::for_each_cell(
    const std::vector<std::string>& names,
    FunctionRef<bool(std::size_t, std::string_view)> visit) const {
  OpenCsv open = open_csv(written_, resolved_);
  if (!open.reader) return open.error;
  std::vector<std::pair<std::size_t, std::size_t>> wanted;  // (request position, column)
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t c = 0; c < open.header.size(); ++c) {
      if (open.header[c] == names[i]) {
        wanted.emplace_back(i, c);
        break;
      }
    }
  }
  if (wanted.empty()) return std::nullopt;
  std::vector<std::string> fields;
  for (;;) {
    Reader::Status st = open.reader->next(fields);
    if (st == Reader::Status::End) return std::nullopt;
    if (st == Reader::Status::Failed)
      return fmt::format("CSV row {}: {}", written_, open.reader->error());
    for (auto [pos, col] : wanted) {
      if (col >= fields.size() || fields[col].empty()) continue;
      if (!visit(pos, fields[col])) return std::nullopt;
    }
  }
}

}  // namespace tovlex::blueprint

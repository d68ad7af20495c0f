#include "engine/blueprint/input/text_records.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace tovlex::blueprint::text_records {

namespace {

using Reader = io::CsvRecordReader;

// An open file with its column names read, or the message of the failure.
struct Open {
  std::optional<Reader> reader;
  std::vector<std::string> header;
  // Per column: the prefix its cells lose (delimited inputs).
  std::vector<const std::string*> prefixes;
  std::string error;
  std::uint64_t row = 0;
};

std::string read_failure(const Format& f, const Reader& r) {
  if (!f.delimited) return fmt::format("CSV row {}: {}", f.written, r.error());
  switch (r.failure()) {
    case Reader::Failure::Read: return fmt::format("delimited read {}: {}", f.written, r.error());
    case Reader::Failure::Decode:
      return fmt::format(
          "delimited {} line {}: {} — declare \"encoding\": \"latin-1\" if the file is not UTF-8.",
          f.written, r.failed_line(), r.error());
    default: return fmt::format("delimited row {}: {}", f.written, r.error());
  }
}

// A plain CSV file is not converted, so every cell a read takes is checked: its bytes must be
// UTF-8.
std::optional<std::string> check_cell(const Format& f, std::string_view cell) {
  if (f.delimited || cell.empty()) return std::nullopt;
  if (std::optional<std::string> bad = io::describe_utf8_error(cell))
    return fmt::format("CSV row {}: {}", f.written, *bad);
  return std::nullopt;
}

Open open_file(const Format& f) {
  Open out;
  const char* kind = f.delimited ? "delimited open" : "CSV open";
  if (f.resolved.find('\0') != std::string::npos) {
    out.error = fmt::format("{} {}: {}", kind, f.written, "file name contained an unexpected NUL byte");
    return out;
  }
  int fd = -1;
  do {
    fd = ::open(f.resolved.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.error = fmt::format("{} {}: {}", kind, f.written, std::strerror(errno));
    return out;
  }
  io::CsvDialect dialect = f.dialect;
  if (!f.delimited) dialect.check_utf8 = false;
  out.reader.emplace(fd, std::move(dialect));
  if (f.columns) {
    out.header = *f.columns;
  } else {
    const Reader::Status st = out.reader->next(out.header);
    if (st == Reader::Status::Failed) {
      out.error = f.delimited ? read_failure(f, *out.reader)
                              : fmt::format("CSV header {}: {}", f.written, out.reader->error());
      out.reader.reset();
      return out;
    }
    if (!f.delimited) {
      for (const std::string& name : out.header) {
        if (std::optional<std::string> bad = io::describe_utf8_error(name)) {
          out.error = fmt::format("CSV header {}: {}", f.written, *bad);
          out.reader.reset();
          return out;
        }
      }
    }
  }
  out.prefixes.assign(out.header.size(), nullptr);
  for (const auto& [column, prefix] : f.prefix_strip) {
    for (std::size_t c = 0; c < out.header.size(); ++c) {
      if (out.header[c] == column) {
        out.prefixes[c] = &prefix;
        break;
      }
    }
  }
  return out;
}

void strip_prefix(std::string& field, const std::string* prefix) {
  if (prefix && field.size() >= prefix->size() && field.compare(0, prefix->size(), *prefix) == 0)
    field.erase(0, prefix->size());
}

// Reads the next record into a row of `table`: false at the end; a message on failure.
std::variant<bool, std::string> push_next(const Format& f, Open& open, RowTable& table,
                                          std::vector<std::string>& fields) {
  const Reader::Status st = open.reader->next(fields);
  if (st == Reader::Status::End) return false;
  if (st == Reader::Status::Failed) return read_failure(f, *open.reader);
  const std::size_t n = open.header.size();
  if (fields.size() > n) fields.resize(n);
  for (std::size_t c = 0; c < fields.size(); ++c) {
    strip_prefix(fields[c], open.prefixes[c]);
    if (std::optional<std::string> bad = check_cell(f, fields[c])) return std::move(*bad);
  }
  table.push_text_row(std::move(fields), ++open.row);
  fields = {};
  return true;
}

class TextChunks final : public RowChunks {
 public:
  TextChunks(std::shared_ptr<const Format> format, Open open, std::uint64_t n)
      : format_(std::move(format)), open_(std::move(open)), n_(n == 0 ? 1 : n) {}

  // (A chunk size of 0 counts as 1, as for every other source: a pass that yields nothing
  // would let a streamed build finish "successfully" without having read a row.)
  std::optional<RowTableResult> next() override {
    if (done_) return std::nullopt;
    RowTable chunk;
    chunk.columns = open_.header;
    std::vector<std::string> fields;
    while (chunk.row_count() < n_) {
      auto pushed = push_next(*format_, open_, chunk, fields);
      if (auto* message = std::get_if<std::string>(&pushed)) {
        done_ = true;
        return RowTableResult(std::move(*message));
      }
      if (!std::get<bool>(pushed)) {
        done_ = true;
        break;
      }
    }
    if (chunk.row_count() == 0) return std::nullopt;
    return RowTableResult(std::move(chunk));
  }

 private:
  std::shared_ptr<const Format> format_;
  Open open_;
  std::uint64_t n_;
  bool done_ = false;
};

}  // namespace

std::optional<std::uint64_t> file_size(const std::string& resolved) {
  struct stat st {};
  if (resolved.find('\0') != std::string::npos || ::stat(resolved.c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

RowTableResult load(const Format& format) {
  Open open = open_file(format);
  if (!open.reader) return open.error;
  RowTable table;
  table.columns = open.header;
  std::vector<std::string> fields;
  for (;;) {
    auto pushed = push_next(format, open, table, fields);
    if (auto* message = std::get_if<std::string>(&pushed)) return std::move(*message);
    if (!std::get<bool>(pushed)) break;
  }
  return table;
}

RowChunksResult chunks(std::shared_ptr<const Format> format, std::uint64_t chunk_size) {
  Open open = open_file(*format);
  if (!open.reader) return open.error;
  return std::unique_ptr<RowChunks>(
      std::make_unique<TextChunks>(std::move(format), std::move(open), chunk_size));
}

std::optional<std::string> for_each_cell(const Format& format,
                                         const std::vector<std::string>& names,
                                         FunctionRef<bool(std::size_t, std::string_view)> visit) {
  Open open = open_file(format);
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
    const Reader::Status st = open.reader->next(fields);
    if (st == Reader::Status::End) return std::nullopt;
    if (st == Reader::Status::Failed) return read_failure(format, *open.reader);
    for (auto [pos, col] : wanted) {
      if (col >= fields.size()) continue;
      std::string_view cell = fields[col];
      if (const std::string* p = open.prefixes[col]; p && cell.starts_with(*p))
        cell.remove_prefix(p->size());
      if (cell.empty()) continue;
      if (std::optional<std::string> bad = check_cell(format, cell)) return bad;
      if (!visit(pos, cell)) return std::nullopt;
    }
  }
}

}  // namespace tovlex::blueprint::text_records

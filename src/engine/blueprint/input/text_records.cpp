#include "engine/blueprint/input/text_records.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <span>

#include <fmt/format.h>

#include "engine/util/alloc.h"
#include "engine/util/durable_file.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"
#include "engine/util/utf8_refusal.h"

namespace tovlex::blueprint::text_records {

namespace {

using Reader = io::CsvRecordReader;

// An open file with its column names read, or the message of the failure.
struct Open {
  std::optional<Reader> reader;
  std::vector<std::string> header;
  // Per column: the prefix its cells lose (delimited inputs).
  std::vector<const std::string*> prefixes;
  // The places no column name reaches (see repeated_empty_name_columns).
  std::vector<std::size_t> unnamed;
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

bool all_ascii(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// A plain CSV file is not converted, so every cell a read takes is checked: its bytes must be
// UTF-8. A bad cell is named by its data row (from 1) and column, with what to do about it.
std::optional<std::string> check_cell(const Format& f, std::string_view cell, std::uint64_t row,
                                      std::string_view column) {
  if (f.delimited || cell.empty() || all_ascii(cell)) return std::nullopt;
  if (std::optional<std::string> bad = io::describe_utf8_error(cell))
    return fmt::format("CSV row {}: {} in data row {}, column '{}' ({} is not UTF-8); the graph "
                       "keeps only UTF-8 text: save the file as UTF-8, or declare the input "
                       "\"format\": \"delimited\" with \"encoding\": \"latin-1\"",
                       f.written, *bad, row, column, *describe_invalid_utf8(cell));
  return std::nullopt;
}

// A header that names a column twice would leave one of the two columns' cells behind: refused
// with the name, as the shell's import refuses it. (Empty names are left alone: a header's
// trailing commas name no column.)
std::optional<std::string> repeated_header_name(const Format& f,
                                                const std::vector<std::string>& header) {
  const std::optional<std::string> name = repeated_column_name(header);
  if (!name) return std::nullopt;
  if (f.columns)
    return fmt::format("delimited {}: column '{}' appears more than once in 'columns' — rename "
                       "one of them",
                       f.written, *name);
  return fmt::format("{0} header {1}: column '{2}' appears more than once in the {0} header — "
                     "rename one of them",
                     f.delimited ? "delimited" : "CSV", f.written, *name);
}

// Whether a record of `fields` holds a present cell beyond the first `width` (an empty one, as
// a trailing delimiter leaves, holds nothing).
bool spills_past(std::span<const std::string_view> fields, std::size_t width) noexcept {
  for (std::size_t c = width; c < fields.size(); ++c)
    if (!fields[c].empty()) return true;
  return false;
}

// A record with more fields than the header has nowhere to keep the ones past it: refused with
// its data row (counted from 1, the header not counted), as the shell's import refuses it.
std::string record_too_long(const Format& f, std::uint64_t row, std::size_t fields,
                            std::size_t width) {
  return fmt::format("{} row {}: data row {}: found record with {} fields, but the header has {} "
                     "— quote a field that holds the delimiter, or name the extra column in the "
                     "header",
                     f.delimited ? "delimited" : "CSV", f.written, row, fields, width);
}

// The first place of `unnamed` at which a record holds a present cell, if any.
std::optional<std::size_t> unnamed_cell(std::span<const std::string_view> fields,
                                        std::span<const std::size_t> unnamed) noexcept {
  for (std::size_t c : unnamed) {
    if (c >= fields.size()) break;
    if (!fields[c].empty()) return c;
  }
  return std::nullopt;
}

// A cell under an empty header name that an earlier column has too reaches no column: refused
// with its data row and place (counted from 1), as a record longer than its header is.
std::string cell_without_name(const Format& f, std::uint64_t row, std::size_t place) {
  return fmt::format("{} row {}: data row {}: found a value in column {}, whose name in the "
                     "header is empty as an earlier column's is — name the column in the header, "
                     "or leave its cells empty",
                     f.delimited ? "delimited" : "CSV", f.written, row, place + 1);
}

Open open_file(const Format& f) {
  Open out;
  const char* kind = f.delimited ? "delimited open" : "CSV open";
  std::string reason;
  const int fd = open_regular_input(f.resolved, reason);
  if (fd < 0) {
    out.error = fmt::format("{} {}: {}", kind, f.written, reason);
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
  if (std::optional<std::string> repeated = repeated_header_name(f, out.header)) {
    out.error = std::move(*repeated);
    out.reader.reset();
    return out;
  }
  out.unnamed = repeated_empty_name_columns(out.header);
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

void strip_prefix(std::string_view& field, const std::string* prefix) {
  if (prefix && field.starts_with(*prefix)) field.remove_prefix(prefix->size());
}

// Reads the next record into a row of `table`: false at the end; a message on failure.
std::variant<bool, std::string> push_next(const Format& f, Open& open, RowTable& table,
                                          std::vector<std::string_view>& fields) {
  const Reader::Status st = open.reader->next_views(fields);
  if (st == Reader::Status::End) return false;
  if (st == Reader::Status::Failed) return read_failure(f, *open.reader);
  const std::size_t n = open.header.size();
  if (fields.size() > n) {
    if (spills_past(fields, n)) return record_too_long(f, open.row + 1, fields.size(), n);
    fields.resize(n);
  }
  if (!open.unnamed.empty()) {
    if (std::optional<std::size_t> at = unnamed_cell(fields, open.unnamed))
      return cell_without_name(f, open.row + 1, *at);
  }
  const bool ascii = !f.delimited && open.reader->last_record_ascii();
  for (std::size_t c = 0; c < fields.size(); ++c) {
    strip_prefix(fields[c], open.prefixes[c]);
    if (ascii) continue;
    if (std::optional<std::string> bad = check_cell(f, fields[c], open.row + 1, open.header[c]))
      return std::move(*bad);
  }
  table.push_row(fields, ++open.row);
  return true;
}

// Room made in a new chunk up front (a larger chunk grows past it).
constexpr std::uint64_t kReserveRows = 1u << 18;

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
    chunk.reserve_rows(static_cast<std::size_t>(std::min<std::uint64_t>(n_, kReserveRows)));
    while (chunk.row_count() < n_) {
      auto pushed = push_next(*format_, open_, chunk, fields_);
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
  std::vector<std::string_view> fields_;
};

}  // namespace

std::optional<std::uint64_t> file_size(const std::string& resolved) {
  struct stat st {};
  if (resolved.find('\0') != std::string::npos || ::stat(resolved.c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool file_missing(const std::string& resolved) {
  struct stat st {};
  if (resolved.find('\0') != std::string::npos || ::stat(resolved.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// A plain CSV file without any quote is a sequence of lines, each one record: such a file is
// read whole and its lines are cut into rows side by side on the query pool, with the same
// rules as the streaming reader (CR, LF or CRLF ends a record, blank lines are none, a leading
// byte-order mark is dropped).
constexpr std::uint64_t kParallelBytes = 4u << 20;

// (Straight into the memory the cells will view.)
std::shared_ptr<WholeFile> read_whole(const std::string& path, std::uint64_t size) {
  std::string reason;
  const int fd = open_regular_input(path, reason);
  if (fd < 0) return nullptr;
  auto out = std::make_shared<WholeFile>();
  out->bytes = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size) + 1);
  out->size = static_cast<std::size_t>(size);
  constexpr std::size_t kPiece = 1 << 20;
  const std::size_t pieces = (out->size + kPiece - 1) / kPiece;
  std::atomic<bool> short_read{false};
  parallel::for_each_chunk(pieces, 1, [&](const parallel::Chunk& c) {
    for (std::size_t k = c.begin; k < c.end; ++k) {
      std::size_t at = k * kPiece;
      const std::size_t stop = std::min(out->size, at + kPiece);
      while (at < stop) {
        const ssize_t n = ::pread(fd, out->bytes.get() + at, stop - at, static_cast<off_t>(at));
        if (n > 0) {
          at += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          short_read.store(true);
          return;
        }
      }
    }
  });
  // One byte more than the size: a file that grew meanwhile is left to the streaming reader.
  ssize_t more = 0;
  do {
    more = ::pread(fd, out->bytes.get() + out->size, 1, static_cast<off_t>(out->size));
  } while (more < 0 && errno == EINTR);
  ::close(fd);
  if (short_read.load() || more != 0) return nullptr;
  return out;
}

void split_line(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t i = 0;
  for (;;) {
    const std::size_t d = line.find(',', i);
    if (d == std::string_view::npos) {
      fields.emplace_back(line.substr(i));
      return;
    }
    fields.emplace_back(line.substr(i, d - i));
    i = d + 1;
  }
}

bool line_end(char c) noexcept { return c == '\n' || c == '\r'; }

bool next_fields(std::string_view data, std::size_t& pos, std::vector<std::string_view>& fields) {
  const std::size_t n = data.size();
  while (pos < n && line_end(data[pos])) ++pos;
  if (pos >= n) return false;
  fields.clear();
  const char* p = data.data();
  std::size_t i = pos;
  unsigned char seen = 0;  // (the pieces were checked for UTF-8 already)
  for (;;) {
    const std::size_t start = i;
    i = io::find_field_end(p, i, n, ',', seen);
    while (i < n && p[i] != ',' && !line_end(p[i])) ++i;
    fields.emplace_back(p + start, i - start);
    if (i < n && p[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  pos = i;
  return true;
}

// The number of non-blank lines of `data`: the bytes that start a run of bytes other than
// line ends.
std::size_t count_lines(std::string_view data) noexcept {
  std::size_t count = 0;
  bool after_end = true;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a mask of the line-end bytes, and the bytes just after one.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // The high bit of exactly the zero bytes.
    auto zeros = [](std::uint64_t x) { return ~(((x & kLows) + kLows) | x | kLows); };
    for (; i + 8 <= data.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data.data() + i, 8);
      const std::uint64_t ends = zeros(w ^ (kOnes * '\n')) | zeros(w ^ (kOnes * '\r'));
      const std::uint64_t before = (ends << 8) | (after_end ? 0x80 : 0);
      count += static_cast<std::size_t>(std::popcount(~ends & before & kHighs));
      after_end = (ends >> 63) != 0;
    }
  }
  for (; i < data.size(); ++i) {
    const bool end = line_end(data[i]);
    count += (after_end && !end) ? 1 : 0;
    after_end = end;
  }
  return count;
}

// The next non-blank line of `data` from `pos` (moved past it), or nothing at the end.
std::optional<std::string_view> next_line(std::string_view data, std::size_t& pos) {
  while (pos < data.size() && line_end(data[pos])) ++pos;
  if (pos >= data.size()) return std::nullopt;
  std::size_t stop = pos;
  while (stop < data.size() && !line_end(data[stop])) ++stop;
  std::string_view line = data.substr(pos, stop - pos);
  pos = stop;
  return line;
}

std::vector<std::size_t> line_cuts(std::string_view data, std::size_t pieces) {
  std::vector<std::size_t> cuts{0};
  for (std::size_t k = 1; k < pieces; ++k) {
    std::size_t at = std::max(cuts.back(), data.size() * k / pieces);
    at = data.find('\n', at);
    if (at == std::string_view::npos) break;
    cuts.push_back(at + 1);
  }
  cuts.push_back(data.size());
  return cuts;
}

std::optional<RowTableResult> load_unquoted(const Format& format) {
  const std::optional<std::uint64_t> size = file_size(format.resolved);
  if (!size || *size < kParallelBytes || format.resolved.find('\0') != std::string::npos)
    return std::nullopt;
  std::shared_ptr<WholeFile> bytes = read_whole(format.resolved, *size);
  if (!bytes) return std::nullopt;  // the streaming reader reports what went wrong
  std::string_view data(bytes->bytes.get(), bytes->size);
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  RowTable table;
  std::size_t pos = 0;
  std::optional<std::string_view> header = next_line(data, pos);
  if (!header) return RowTableResult(std::move(table));
  if (header->find('"') != std::string_view::npos) return std::nullopt;
  data.remove_prefix(pos);
  // Pieces that end at line ends. Each is looked over first (a quote anywhere sends the file
  // to the streaming reader; its rows are counted), then its rows are written side by side
  // into their places in the table.
  const std::size_t pieces = std::max<std::size_t>(1, parallel::pool_size() * 4);
  const std::vector<std::size_t> cuts = line_cuts(data, pieces);
  struct Piece {
    bool quoted = false;
    // Delimiters and line ends are ASCII and never inside a multi-byte sequence: when the
    // piece is UTF-8, so is each of its cells, and they need no check of their own.
    bool utf8 = true;
    std::size_t rows = 0;
    std::size_t first = 0;
    std::optional<std::string> error;
  };
  std::vector<Piece> done(cuts.size() - 1);
  auto part_of = [&](std::size_t k) { return data.substr(cuts[k], cuts[k + 1] - cuts[k]); };
  parallel::for_each_chunk(done.size(), 1, [&](const parallel::Chunk& c) {
    for (std::size_t k = c.begin; k < c.end; ++k) {
      Piece& piece = done[k];
      const std::string_view part = part_of(k);
      if (part.find('"') != std::string_view::npos) {
        piece.quoted = true;
        continue;
      }
      piece.utf8 = is_valid_utf8(part);
      piece.rows = count_lines(part);
    }
  });
  std::size_t total = 0;
  for (Piece& p : done) {
    if (p.quoted) return std::nullopt;
    p.first = total;
    total += p.rows;
  }
  std::vector<std::string_view> names;
  split_line(*header, names);
  for (std::string_view name : names) table.columns.emplace_back(name);
  for (const std::string& name : table.columns) {
    if (std::optional<std::string> bad = io::describe_utf8_error(name))
      return RowTableResult(fmt::format("CSV header {}: {}", format.written, *bad));
  }
  if (std::optional<std::string> repeated = repeated_header_name(format, table.columns))
    return RowTableResult(std::move(*repeated));
  table.add_unwritten_rows(total);
  const std::size_t width = table.columns.size();
  const std::vector<std::size_t> unnamed = repeated_empty_name_columns(table.columns);
  parallel::for_each_chunk(done.size(), 1, [&](const parallel::Chunk& c) {
    std::vector<std::string_view> fields;
    for (std::size_t k = c.begin; k < c.end; ++k) {
      Piece& piece = done[k];
      const std::string_view part = part_of(k);
      std::size_t at = 0;
      std::size_t row = piece.first;
      while (next_fields(part, at, fields)) {
        if (fields.size() > width && spills_past(fields, width)) {
          piece.error = record_too_long(format, row + 1, fields.size(), width);
          break;
        }
        if (!unnamed.empty()) {
          if (std::optional<std::size_t> place = unnamed_cell(fields, unnamed)) {
            piece.error = cell_without_name(format, row + 1, *place);
            break;
          }
        }
        if (!piece.utf8) {
          for (std::size_t i = 0; i < fields.size() && i < width; ++i) {
            if (std::optional<std::string> bad =
                    check_cell(format, fields[i], row + 1, table.columns[i])) {
              piece.error = std::move(bad);
              break;
            }
          }
          if (piece.error) break;
        }
        table.put_kept_row(row++, fields);
      }
    }
  });
  for (const Piece& p : done)
    if (p.error) return RowTableResult(*p.error);
  table.keep_bytes(std::move(bytes));
  for (std::size_t r = 0; r < total; ++r) table.row_numbers[r] = r + 1;
  return RowTableResult(std::move(table));
}

RowTableResult load(const Format& format) {
  if (!format.delimited && !format.columns) {
    if (std::optional<RowTableResult> whole = load_unquoted(format)) return std::move(*whole);
  }
  Open open = open_file(format);
  if (!open.reader) return open.error;
  RowTable table;
  table.columns = open.header;
  std::vector<std::string_view> fields;
  for (;;) {
    auto pushed = push_next(format, open, table, fields);
    if (auto* message = std::get_if<std::string>(&pushed)) return std::move(*message);
    if (!std::get<bool>(pushed)) break;
  }
  return table;
}

// Chunks of a large plain CSV file without any quote, cut side by side: each chunk's bytes are
// read into a block of their own that its cells view, its lines are counted in pieces on the
// query pool to find where its last row ends, and its rows are cut into the table side by side.
// The rules are the streaming reader's (CR, LF or CRLF ends a record, blank lines are none,
// empty cells past the header are dropped), and a cell that is not UTF-8 or a present cell
// past the header fails the chunk with the message of the first such row in row order, as
// record by record.
class PieceChunks final : public RowChunks {
  // A chunk's bytes, from the engine's allocator: blocks of this size freed by the C runtime's
  // heap in turn raise its threshold for mapping large blocks, and the heap then keeps them.
  struct Block {
    char* data = nullptr;
    Block() = default;
    explicit Block(std::size_t size) : data(static_cast<char*>(mi_alloc(size))) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { mi_release(data); }
  };

 public:
  PieceChunks(std::shared_ptr<const Format> format, std::vector<std::string> header, int fd,
              std::uint64_t offset, std::uint64_t n)
      : format_(std::move(format)), header_(std::move(header)), fd_(fd), offset_(offset),
        n_(n == 0 ? 1 : n) {}
  ~PieceChunks() override { ::close(fd_); }

  std::optional<RowTableResult> next() override {
    if (done_) return std::nullopt;
    // Bytes of this chunk's rows (and maybe more): the carried tail of the last read first.
    auto block = std::make_shared<Block>();
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(n_ * line_bytes_ + (line_bytes_ << 6) + (64u << 10), 1u << 30));
    std::size_t filled = 0;
    std::size_t lines = 0;     // complete non-blank lines in [0, counted)
    std::size_t counted = 0;   // bytes up to the last line end looked at so far
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // counted pieces: end, lines
    for (;;) {
      const std::size_t size = std::max(want, carried_.size() + 1);
      Block bytes(size);
      if (!bytes.data) throw std::bad_alloc();
      if (filled == 0) {
        std::memcpy(bytes.data, carried_.data(), carried_.size());
        filled = carried_.size();
        carried_.clear();
      } else {
        std::memcpy(bytes.data, block->data, filled);
      }
      std::swap(block->data, bytes.data);
      while (filled < size && !eof_) {
        const ssize_t got = ::pread(fd_, block->data + filled, size - filled,
                                    static_cast<off_t>(offset_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          done_ = true;
          return RowTableResult(fmt::format("CSV row {}: {}", format_->written,
                                            std::strerror(errno)));
        }
        if (got == 0) eof_ = true;
        filled += static_cast<std::size_t>(got);
        offset_ += static_cast<std::uint64_t>(got);
      }
      const std::string_view data(block->data, filled);
      std::size_t stop = filled;
      if (!eof_) {
        const std::size_t last = data.find_last_of("\r\n");
        stop = last == std::string_view::npos || last < counted ? counted : last + 1;
      }
      // The new bytes' lines, counted in pieces cut after LFs.
      const std::string_view fresh = data.substr(counted, stop - counted);
      const std::size_t parts = std::max<std::size_t>(1, parallel::pool_size() * 2);
      const std::vector<std::size_t> cuts = line_cuts(fresh, parts);
      std::vector<std::size_t> counts(cuts.size() - 1);
      parallel::for_each_chunk(counts.size(), 1, [&](const parallel::Chunk& c) {
        for (std::size_t k = c.begin; k < c.end; ++k)
          counts[k] = count_lines(fresh.substr(cuts[k], cuts[k + 1] - cuts[k]));
      });
      for (std::size_t k = 0; k < counts.size(); ++k) {
        lines += counts[k];
        spans.emplace_back(counted + cuts[k + 1], counts[k]);
      }
      counted = stop;
      if (lines >= n_ || eof_) break;
      want = std::max(filled * 2, want);
    }
    // Where the chunk's last row ends: past the n-th line, found in the piece that holds it.
    const std::string_view data(block->data, filled);
    std::size_t end = counted;
    std::size_t rows = std::min<std::size_t>(lines, n_);
    if (lines > n_) {
      std::size_t before = 0, from = 0;
      for (const auto& [span_end, count] : spans) {
        if (before + count >= n_) {
          std::size_t pos = from;
          for (std::size_t k = before; k < n_; ++k) next_line(data, pos);
          end = pos;
          break;
        }
        before += count;
        from = span_end;
      }
    }
    carried_.assign(data.substr(end));
    if (eof_ && carried_.find_first_not_of("\r\n") == std::string::npos) done_ = true;
    line_bytes_ = std::max<std::size_t>(1, end / std::max<std::size_t>(rows, 1));
    if (rows == 0) {
      done_ = true;
      return std::nullopt;
    }
    // The rows, cut side by side into their places.
    const std::string_view body = data.substr(0, end);
    const std::size_t parts = std::max<std::size_t>(1, parallel::pool_size() * 2);
    const std::vector<std::size_t> cuts = line_cuts(body, parts);
    struct Piece {
      std::size_t rows = 0;
      std::size_t first = 0;
      bool utf8 = true;
      std::optional<std::string> error;
    };
    std::vector<Piece> done(cuts.size() - 1);
    parallel::for_each_chunk(done.size(), 1, [&](const parallel::Chunk& c) {
      for (std::size_t k = c.begin; k < c.end; ++k) {
        const std::string_view part = body.substr(cuts[k], cuts[k + 1] - cuts[k]);
        done[k].utf8 = is_valid_utf8(part);
        done[k].rows = count_lines(part);
      }
    });
    std::size_t total = 0;
    for (Piece& p : done) {
      p.first = total;
      total += p.rows;
    }
    RowTable table;
    table.columns = header_;
    table.add_unwritten_rows(total);
    const std::size_t width = header_.size();
    const std::vector<std::size_t> unnamed = repeated_empty_name_columns(header_);
    parallel::for_each_chunk(done.size(), 1, [&](const parallel::Chunk& c) {
      std::vector<std::string_view> fields;
      for (std::size_t k = c.begin; k < c.end; ++k) {
        Piece& piece = done[k];
        const std::string_view part = body.substr(cuts[k], cuts[k + 1] - cuts[k]);
        std::size_t at = 0;
        std::size_t row = piece.first;
        while (next_fields(part, at, fields)) {
          if (fields.size() > width) {
            if (spills_past(fields, width)) {
              piece.error = record_too_long(*format_, row_ + row + 1, fields.size(), width);
              break;
            }
            fields.resize(width);
          }
          if (!unnamed.empty()) {
            if (std::optional<std::size_t> place = unnamed_cell(fields, unnamed)) {
              piece.error = cell_without_name(*format_, row_ + row + 1, *place);
              break;
            }
          }
          if (!piece.utf8) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
              if (std::optional<std::string> bad =
                      check_cell(*format_, fields[i], row_ + row + 1, header_[i])) {
                piece.error = std::move(bad);
                break;
              }
            }
            if (piece.error) break;
          }
          table.put_kept_row(row++, fields);
        }
      }
    });
    for (const Piece& p : done) {
      if (p.error) {
        done_ = true;
        return RowTableResult(*p.error);
      }
    }
    table.keep_bytes(std::move(block));
    for (std::size_t r = 0; r < total; ++r) table.row_numbers[r] = row_ + r + 1;
    row_ += total;
    return RowTableResult(std::move(table));
  }

 private:
  std::shared_ptr<const Format> format_;
  std::vector<std::string> header_;
  int fd_;
  std::uint64_t offset_;
  std::uint64_t n_;
  std::uint64_t row_ = 0;
  std::size_t line_bytes_ = 64;  // bytes per row, as the last chunk had them
  std::string carried_;
  bool eof_ = false;
  bool done_ = false;
};

// Whether the bytes of the file from `offset` on hold no quote, looked at in windows side by
// side; false too when the file cannot be read.
bool quote_free(int fd, std::uint64_t offset, std::uint64_t size) {
  constexpr std::size_t kPiece = 1u << 20;
  const std::size_t pieces = static_cast<std::size_t>((size - std::min(size, offset) + kPiece - 1) / kPiece);
  std::atomic<bool> clean{true};
  parallel::for_each_chunk(pieces, 1, [&](const parallel::Chunk& c) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    for (std::size_t k = c.begin; k < c.end && clean.load(std::memory_order_relaxed); ++k) {
      const std::uint64_t at = offset + k * kPiece;
      std::size_t filled = 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
      while (filled < want) {
        const ssize_t got = ::pread(fd, buffer.get() + filled, want - filled,
                                    static_cast<off_t>(at + filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          clean.store(false);
          return;
        }
        filled += static_cast<std::size_t>(got);
      }
      if (std::memchr(buffer.get(), '"', filled) != nullptr) clean.store(false);
    }
  });
  return clean.load();
}

RowChunksResult chunks(std::shared_ptr<const Format> format, std::uint64_t chunk_size) {
  Open open = open_file(*format);
  if (!open.reader) return open.error;
  const std::optional<std::uint64_t> size = file_size(format->resolved);
  if (!format->delimited && !format->columns && format->prefix_strip.empty() && size &&
      *size >= kParallelBytes && parallel::pool_size() >= 2) {
    const std::uint64_t body = open.reader->bytes_taken();
    std::string reason;
    const int fd = open_regular_input(format->resolved, reason);
    if (fd >= 0) {
      if (quote_free(fd, body, *size))
        return std::unique_ptr<RowChunks>(std::make_unique<PieceChunks>(
            std::move(format), std::move(open.header), fd, body, chunk_size));
      ::close(fd);
    }
  }
  return std::unique_ptr<RowChunks>(
      std::make_unique<TextChunks>(std::move(format), std::move(open), chunk_size));
}

// (position in `names`, column) of every name that is a column, its first column.
std::vector<std::pair<std::size_t, std::size_t>> wanted_columns(
    const std::vector<std::string>& header, const std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, std::size_t>> wanted;
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (header[c] == names[i]) {
        wanted.emplace_back(i, c);
        break;
      }
    }
  }
  return wanted;
}

std::optional<std::string> for_each_cell(const Format& format,
                                         const std::vector<std::string>& names,
                                         FunctionRef<bool(std::size_t, std::string_view)> visit) {
  Open open = open_file(format);
  if (!open.reader) return open.error;
  const std::vector<std::pair<std::size_t, std::size_t>> wanted =
      wanted_columns(open.header, names);
  if (wanted.empty()) return std::nullopt;
  std::vector<std::string_view> fields;
  const std::size_t width = open.header.size();
  for (std::uint64_t row = 1;; ++row) {
    const Reader::Status st = open.reader->next_views(fields);
    if (st == Reader::Status::End) return std::nullopt;
    if (st == Reader::Status::Failed) return read_failure(format, *open.reader);
    if (fields.size() > width && spills_past(fields, width))
      return record_too_long(format, row, fields.size(), width);
    if (!open.unnamed.empty()) {
      if (std::optional<std::size_t> place = unnamed_cell(fields, open.unnamed))
        return cell_without_name(format, row, *place);
    }
    const bool ascii = !format.delimited && open.reader->last_record_ascii();
    for (auto [pos, col] : wanted) {
      if (col >= fields.size()) continue;
      std::string_view cell = fields[col];
      if (const std::string* p = open.prefixes[col]; p && cell.starts_with(*p))
        cell.remove_prefix(p->size());
      if (cell.empty()) continue;
      if (ascii) {
        if (!visit(pos, cell)) return std::nullopt;
        continue;
      }
      if (std::optional<std::string> bad = check_cell(format, cell, row, open.header[col]))
        return bad;
      if (!visit(pos, cell)) return std::nullopt;
    }
  }
}


// Bytes of a file read at once by for_each_cell_in_parts.
constexpr std::size_t kVisitWindow = 16u << 20;

std::optional<std::string> for_each_cell_in_parts(
    const Format& format, const std::vector<std::string>& names,
    FunctionRef<void(std::size_t)> prepare,
    FunctionRef<bool(std::size_t, std::size_t, std::string_view)> visit) {
  auto whole = [&]() -> std::optional<std::string> {
    prepare(1);
    return for_each_cell(format, names, [&](std::size_t position, std::string_view text) {
      return visit(0, position, text);
    });
  };
  const std::optional<std::uint64_t> size = file_size(format.resolved);
  if (format.delimited || format.columns || !size || *size < kParallelBytes ||
      parallel::pool_size() < 2)
    return whole();
  Open open = open_file(format);
  if (!open.reader) return open.error;
  const std::vector<std::pair<std::size_t, std::size_t>> wanted =
      wanted_columns(open.header, names);
  if (wanted.empty()) return std::nullopt;
  const std::size_t width = open.header.size();
  open.reader.reset();

  std::string reason;
  const int fd = open_regular_input(format.resolved, reason);
  if (fd < 0) return whole();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::size_t per_window = parallel::pool_size();
  // Each window but the last takes at least a quarter of its size in new bytes unless a line
  // is longer than that; such a file is visited whole once the windows run out.
  const std::size_t windows = static_cast<std::size_t>(*size / (kVisitWindow / 4)) + 2;
  prepare(windows * per_window);
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kVisitWindow);
  std::size_t carried = 0;  // bytes of an unfinished line kept at the front of the buffer
  std::uint64_t offset = 0;
  bool header_pending = true;
  for (std::size_t window = 0;; ++window) {
    std::size_t filled = carried;
    bool eof = false;
    while (filled < kVisitWindow) {
      const ssize_t n = ::pread(fd, buffer.get() + filled, kVisitWindow - filled,
                                static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return whole();
      if (n == 0) {
        eof = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    std::string_view data(buffer.get(), filled);
    std::size_t start = 0;
    if (header_pending) {
      if (data.starts_with("\xEF\xBB\xBF")) start = 3;
      std::vector<std::string_view> head;
      std::size_t at = start;
      if (!next_fields(data, at, head)) return std::nullopt;  // no rows
      if (at == data.size() && !eof) return whole();         // a header longer than a window
      if (data.substr(start, at - start).find('"') != std::string_view::npos) return whole();
      start = at;
      header_pending = false;
    }
    // The window ends after its last line end; the rest goes on in the next window.
    std::size_t stop = filled;
    if (!eof) {
      const std::size_t last = data.find_last_of("\r\n");
      if (last == std::string_view::npos || last < start) return whole();  // a line too long
      stop = last + 1;
    }
    const std::string_view body = data.substr(start, stop - start);
    if (window >= windows) return whole();  // the file grew while it was read
    const std::vector<std::size_t> cuts = line_cuts(body, per_window);
    std::vector<std::uint8_t> refused(cuts.size() - 1, 0), ended(cuts.size() - 1, 0);
    parallel::for_each_chunk(cuts.size() - 1, 1, [&](const parallel::Chunk& c) {
      std::vector<std::string_view> fields;
      for (std::size_t k = c.begin; k < c.end; ++k) {
        const std::string_view part = body.substr(cuts[k], cuts[k + 1] - cuts[k]);
        if (part.find('"') != std::string_view::npos || !is_valid_utf8(part)) {
          refused[k] = 1;
          continue;
        }
        const std::size_t id = window * per_window + k;
        std::size_t at = 0;
        while (!ended[k] && next_fields(part, at, fields)) {
          // A record longer than the header is named by its row, which only the whole visit
          // counts.
          if ((fields.size() > width && spills_past(fields, width)) ||
              (!open.unnamed.empty() && unnamed_cell(fields, open.unnamed))) {
            refused[k] = 1;
            break;
          }
          for (auto [pos, col] : wanted) {
            if (col >= fields.size()) continue;
            std::string_view cell = fields[col];
            strip_prefix(cell, open.prefixes[col]);
            if (cell.empty()) continue;
            if (!visit(id, pos, cell)) {
              ended[k] = 1;
              break;
            }
          }
        }
      }
    });
    for (std::uint8_t r : refused)
      if (r) return whole();
    for (std::uint8_t e : ended)
      if (e) return std::nullopt;
    if (eof) return std::nullopt;
    carried = filled - stop;
    std::memmove(buffer.get(), buffer.get() + stop, carried);
  }
}

}  // namespace tovlex::blueprint::text_records

/*
 * Adapts plain CSV and configurable delimited files to the input source interface by describing
 * each as a text_records::Format and forwarding the work to the shared text record functions. A
 * CSV source builds its format once and keeps it, while a delimited source keeps its settings and
 * builds a new format for each load, chunk pass or cell visit. Size and missing-file checks need
 * only the resolved path.
 */
#include "engine/blueprint/input/csv_source.h"

#include "engine/blueprint/input/delimited.h"
#include "engine/blueprint/input/text_records.h"

namespace tovlex::blueprint {

// Filled while still mutable, then stored as a pointer to const, so later calls all see the same
// description. The dialect is left at the defaults of Format.
CsvSource::CsvSource(std::string written, std::string resolved) {
  auto f = std::make_shared<text_records::Format>();
  f->written = std::move(written);
  f->resolved = std::move(resolved);
  format_ = std::move(f);
}

std::string CsvSource::name() const { return format_->written; }
const std::string& CsvSource::resolved_path() const noexcept { return format_->resolved; }

std::optional<std::uint64_t> CsvSource::size_bytes() const {
  return text_records::file_size(format_->resolved);
}

bool CsvSource::file_missing() const { return text_records::file_missing(format_->resolved); }

RowTableResult CsvSource::load() const { return text_records::load(*format_); }

// Passes the shared pointer and not a reference, so the chunk reader can keep the format alive
// after this source is gone.
RowChunksResult CsvSource::chunks(std::uint64_t chunk_size) const {
  return text_records::chunks(format_, chunk_size);
}

std::optional<std::string> CsvSource::for_each_cell(
    const std::vector<std::string>& names,
    FunctionRef<bool(std::size_t, std::string_view)> visit) const {
  return text_records::for_each_cell(*format_, names, visit);
}

std::optional<std::string> CsvSource::for_each_cell_in_parts(
    const std::vector<std::string>& names, FunctionRef<void(std::size_t)> prepare,
    FunctionRef<bool(std::size_t, std::size_t, std::string_view)> visit) const {
  return text_records::for_each_cell_in_parts(*format_, names, prepare, visit);
}

// ---- delimited -----------------------------------------------------------------------------

namespace delimited_detail {

// Translates the entry's options into a format. Without a quote setting the double quote applies,
// so a file with no quoting still has that character treated as one.
std::shared_ptr<const text_records::Format> delimited_format(std::string written,
                                                            std::string resolved,
                                                            const DelimitedOptions& o) {
  auto f = std::make_shared<text_records::Format>();
  f->delimited = true;
  f->written = std::move(written);
  f->resolved = std::move(resolved);
  f->dialect.delimiter = o.delimiter;
  f->dialect.quote = o.quote.value_or('"');
  f->dialect.lines = true;
  f->dialect.skip_lines = o.skip_lines;
  f->dialect.comment_prefix = o.comment_prefix;
  f->dialect.line_suffix = o.line_suffix;
  f->dialect.encoding = o.encoding;
  f->columns = o.columns;
  f->prefix_strip = o.prefix_strip;
  return f;
}

}  // namespace delimited_detail

using delimited_detail::delimited_format;

DelimitedSource::DelimitedSource(std::string written, std::string resolved,
                                 DelimitedOptions options)
    : written_(std::move(written)), resolved_(std::move(resolved)), options_(std::move(options)) {}

std::optional<std::uint64_t> DelimitedSource::size_bytes() const {
  return text_records::file_size(resolved_);
}

bool DelimitedSource::file_missing() const { return text_records::file_missing(resolved_); }

RowTableResult DelimitedSource::load() const {
  // The temporary format lives until the end of the full expression, which covers the whole load.
  return text_records::load(*delimited_format(written_, resolved_, options_));
}

RowChunksResult DelimitedSource::chunks(std::uint64_t chunk_size) const {
  // Ownership of the new format goes to the callee, since no member here holds it.
  return text_records::chunks(delimited_format(written_, resolved_, options_), chunk_size);
}

std::optional<std::string> DelimitedSource::for_each_cell(
    const std::vector<std::string>& names,
    FunctionRef<bool(std::size_t, std::string_view)> visit) const {
  return text_records::for_each_cell(*delimited_format(written_, resolved_, options_), names,
                                     visit);
}

}  // namespace tovlex::blueprint

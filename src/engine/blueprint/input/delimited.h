// Delimited text inputs: a dialect of CSV described by the entry's settings (delimiter, quote,
// header or column names, skipped lines, comments, line suffix, cell prefixes, encoding). Like
// plain CSV inputs the source holds only its settings and paths and reopens the file for every
// load, chunk pass and cell visit.
#pragma once

#include <string>

#include "engine/blueprint/input/knobs.h"
#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint {

class DelimitedSource final : public InputSource {
 public:
  DelimitedSource(std::string written, std::string resolved, DelimitedOptions options);

  std::string name() const override { return written_; }
  std::optional<std::uint64_t> size_bytes() const override;
  bool file_missing() const override;
  bool supports_streaming() const override { return true; }
  RowTableResult load() const override;
  RowChunksResult chunks(std::uint64_t chunk_size) const override;
  DeclaredTypes declared_types() const override { return {}; }
  std::vector<std::string> warnings() const override { return {}; }
  std::optional<std::string> for_each_cell(
      const std::vector<std::string>& names,
      FunctionRef<bool(std::size_t, std::string_view)> visit) const override;

  const DelimitedOptions& options() const noexcept { return options_; }

 private:
  std::string written_;
  std::string resolved_;
  DelimitedOptions options_;
};

}  // namespace tovlex::blueprint

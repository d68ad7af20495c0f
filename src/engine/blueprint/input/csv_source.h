// Plain CSV inputs: comma-separated, double-quoted fields, the first record the header. The
// source holds only its paths and reopens the file for every load, chunk pass and cell visit.
#pragma once

#include <memory>
#include <string>

#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint {

namespace text_records {
struct Format;
}

class CsvSource final : public InputSource {
 public:
  // `written` is the path as the blueprint gives it (messages), `resolved` the file opened.
  CsvSource(std::string written, std::string resolved);

  std::string name() const override;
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
  std::optional<std::string> for_each_cell_in_parts(
      const std::vector<std::string>& names, FunctionRef<void(std::size_t)> prepare,
      FunctionRef<bool(std::size_t, std::size_t, std::string_view)> visit) const override;

  const std::string& resolved_path() const noexcept;

 private:
  std::shared_ptr<const text_records::Format> format_;
};

}  // namespace tovlex::blueprint

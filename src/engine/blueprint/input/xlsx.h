// XLSX inputs: one sheet of an Office Open XML workbook, read once per source (the first
// operation that needs it loads it; the sheet or the load's message then stays), with the
// column kinds its typed cells show, warnings for cells holding spreadsheet errors, and an
// optional unpivot of wide sheets into long rows.
//
// The workbook is a zip archive of XML parts. It is read defensively: every entry's inflated
// size is bounded, the XML parser never processes a document type declaration or expands an
// entity, and a damaged file is reported as "xlsx open {path}: {why}".
#pragma once

#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/blueprint/input/knobs.h"
#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint {

struct LoadedSheet {
  RowTable table;
  DeclaredTypes declared_types;
  std::vector<std::string> warnings;
};

namespace xlsx {

// The largest inflated size accepted for one entry of a workbook.
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{1} << 30;

std::variant<LoadedSheet, std::string> load_sheet(const std::string& resolved,
                                                  const std::string& written,
                                                  const SheetOptions& options,
                                                  std::uint64_t max_entry_bytes = kMaxEntryBytes);

}  // namespace xlsx

class XlsxSource final : public InputSource {
 public:
  XlsxSource(std::string written, std::string resolved, SheetOptions options);

  std::string name() const override { return written_; }
  std::optional<std::uint64_t> size_bytes() const override { return std::nullopt; }
  bool file_missing() const override;
  bool supports_streaming() const override { return false; }
  RowTableResult load() const override;
  RowChunksResult chunks(std::uint64_t chunk_size) const override;
  DeclaredTypes declared_types() const override;
  std::vector<std::string> warnings() const override;
  std::optional<std::string> for_each_cell(
      const std::vector<std::string>& names,
      FunctionRef<bool(std::size_t, std::string_view)> visit) const override;

 private:
  using Outcome = std::variant<std::shared_ptr<const LoadedSheet>, std::string>;
  const Outcome& loaded() const;

  std::string written_;
  std::string resolved_;
  SheetOptions options_;
  mutable std::once_flag once_;
  mutable Outcome outcome_;
  mutable std::atomic<bool> done_{false};
};

}  // namespace tovlex::blueprint

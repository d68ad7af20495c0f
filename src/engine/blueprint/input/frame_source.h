// Inputs handed in from Python as data frames. A frame is turned into text cells exactly like a
// parsed CSV file, so every stage reads it the same way; the kinds of its columns travel with it
// as declared types, so typing restores what the frame already knew.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/blueprint/input/row_table.h"
#include "engine/datatypes/data_frame.h"

namespace tovlex::blueprint {

class FrameSource final : public InputSource {
 public:
  FrameSource(std::string name, RowTable table, DeclaredTypes types);

  std::string name() const override { return name_; }
  std::optional<std::uint64_t> size_bytes() const override { return std::nullopt; }
  bool supports_streaming() const override { return true; }
  RowTableResult load() const override;
  RowChunksResult chunks(std::uint64_t chunk_size) const override;
  DeclaredTypes declared_types() const override { return types_; }
  std::vector<std::string> warnings() const override { return {}; }
  std::optional<std::string> for_each_cell(
      const std::vector<std::string>& names,
      FunctionRef<bool(std::size_t, std::string_view)> visit) const override;

  const RowTable& table() const noexcept { return *table_; }

 private:
  std::string name_;
  std::shared_ptr<const RowTable> table_;
  DeclaredTypes types_;
};

// The text table and declared types of a frame passed as input `name`. Kinds the blueprint's
// column vocabulary cannot hold (maps, and date-times in a column the blueprint does not
// declare "datetime") become text columns, each with a warning appended to `warnings`. An
// empty text cell counts as missing, like an empty CSV field. `declared_datetime` names the
// columns the blueprint declares "datetime".
std::unique_ptr<FrameSource> frame_to_source(const std::string& name, const DataFrame& frame,
                                             std::vector<std::string>& warnings,
                                             const std::set<std::string, std::less<>>&
                                                 declared_datetime = {});

// The text of one present frame cell as the table holds it.
std::string frame_cell_text(const Value& v);

}  // namespace tovlex::blueprint

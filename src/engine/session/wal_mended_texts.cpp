/*
 * Turns the records that the log readers marked as mended into warning texts for the user. Each
 * marked record in a frame above the given sequence number is searched for U+FFFD in its ids,
 * titles and properties, and the hits are gathered by type, column and kind of owner. A marked
 * record that yields no hit there is only counted, and that count becomes one general warning
 * after the grouped ones.
 */
#include "engine/session/wal_mended_texts.h"

#include <algorithm>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "engine/graph/storage/mended_text_warning.h"

namespace tovlex::wal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A frame gives the index of a mended record but not which of its texts was mended, so the text is
// found by the character that mending leaves behind.
bool holds_replacement(std::string_view s) { return s.find(kReplacement) != std::string_view::npos; }

bool holds_replacement(const Value& v) {
  if (v.is_string()) return holds_replacement(v.as_str());
  // Recurses, so a replacement inside a nested list counts as well; a list counts once however
  // many of its items match.
  if (v.is_list())
    return std::any_of(v.as_list().begin(), v.as_list().end(),
                       [](const Value& x) { return holds_replacement(x); });
  return false;
}

// One warning's worth of cells. The count covers every noted cell, while owners stops growing at
// kMendedIdsShown, so the count can be larger than the list.
struct Column {
  std::string type;
  std::string column;
  std::string owner_kind;
  std::vector<std::string> owners;
  std::size_t count = 0;
};

class Cells {
 public:
  void note(std::string_view type, std::string_view column, std::string_view owner_kind,
            const std::string& owner) {
    // A linear search over a vector keeps the warnings in the order in which their columns were
    // first met.
    auto at = std::find_if(columns_.begin(), columns_.end(), [&](const Column& c) {
      return c.type == type && c.column == column && c.owner_kind == owner_kind;
    });
    if (at == columns_.end())
      at = columns_.insert(columns_.end(),
                           Column{std::string(type), std::string(column), std::string(owner_kind)});
    if (at->owners.size() < kMendedIdsShown) at->owners.push_back(owner);
    ++at->count;
    // Must rise with every noted cell, since mended_frame_warnings compares it before and after a
    // record.
    ++noted_;
  }

  // The cells noted so far.
  std::size_t noted() const noexcept { return noted_; }

  void node(std::string_view type, const Value& id, const Value& title,
            const WalPropertyList& properties) {
    const std::string owner = mended_node_name(id);
    if (holds_replacement(id)) note(type, "__id__", "node", owner);
    if (holds_replacement(title)) note(type, "__title__", "node", owner);
    for (const auto& [key, value] : properties)
      if (holds_replacement(key) || holds_replacement(value)) note(type, key, "node", owner);
  }

  // Only properties are noted here. A replacement in an endpoint id or a type name shows up in the
  // owner text at most, and a record with nothing else falls to the unnamed count.
  void relationship(const WalRelationshipIdentity& rel, const WalPropertyList& properties) {
    const std::string owner =
        fmt::format("(:{} {{id: {}}})-[:{}]->(:{} {{id: {}}})", rel.source_type,
                    mended_node_name(rel.source_id), rel.connection_type, rel.target_type,
                    mended_node_name(rel.target_id));
    for (const auto& [key, value] : properties)
      if (holds_replacement(key) || holds_replacement(value))
        note(rel.connection_type, key, "relationship", owner);
  }

  std::vector<std::string> warnings(std::size_t unnamed) const {
    std::vector<std::string> out;
    for (const Column& c : columns_) {
      out.push_back(mended_text_warning(c.type, c.column, c.owners, c.count, c.owner_kind));
    }
    if (unnamed > 0)
      out.push_back(fmt::format(
          "{} write-ahead log record(s) held a name or setting saved with bytes that are "
          "not UTF-8; it now reads with U+FFFD (\xEF\xBF\xBD) in place of them. Check the names "
          "and settings of the graph, set the intended text and save to keep it",
          unnamed));
    return out;
  }

 private:
  std::vector<Column> columns_;
  std::size_t noted_ = 0;
};

}  // namespace

std::vector<std::string> mended_frame_warnings(const std::vector<WalFrame>& frames,
                                               std::uint64_t replayed_after) {
  Cells cells;
  std::size_t unnamed = 0;
  for (const WalFrame& frame : frames) {
    // The bound is exclusive: with replayed_after 7, frame 7 is skipped and frame 8 is reported.
    if (frame.lsn <= replayed_after) continue;
    for (std::uint32_t index : frame.mended_records) {
      if (index >= frame.records.size()) continue;
      const std::size_t before = cells.noted();
      // Record kinds without a branch note nothing and so count as unnamed. For example, a node
      // with a mended title and one mended property raises the noted total by 2 and leaves unnamed
      // alone, while a node whose type name alone was mended raises unnamed by 1.
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, NodeUpsert> || std::is_same_v<T, NodeState>) {
              cells.node(x.node_type, x.id, x.title, x.properties);
            } else if constexpr (std::is_same_v<T, EdgeUpsert>) {
              cells.relationship(x.rel, x.properties);
            } else if constexpr (std::is_same_v<T, EdgeGroup>) {
              // Members share one relationship identity, so a single group record can add several
              // cells with the same owner text.
              for (const WalPropertyList& member : x.members) cells.relationship(x.rel, member);
            }
          },
          frame.records[index].v);
      // A record whose mended text is a name or a setting rather than a value is counted.
      if (cells.noted() == before) ++unnamed;
    }
  }
  return cells.warnings(unnamed);
}

}  // namespace tovlex::wal

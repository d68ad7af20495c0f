// The items and edges the structure rules derive from one note body.
//
// Item ids are fragments relative to their note, in the form a wiki link uses after the note's
// name: "#Setup#Install" for a section, "#^intro" for a block with an id, "#Setup~chunk2" for a
// numbered chunk. The build places them in the graph by prefixing the note's id.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/datatypes/prop_map.h"

namespace tovlex::okf {

struct DerivedItem {
  std::string id;
  std::string label;
  std::vector<std::string> heading_path;  // of the enclosing section; empty outside any
  std::vector<PropEntry> properties;      // in the order each kind fixes
  std::optional<std::string> section_id;  // a section item: its parent section
  std::optional<std::string> section_title;  // a section item: its own title
  std::optional<std::string> text;
  std::pair<std::size_t, std::size_t> span{0, 0};
};

struct DerivedEdge {
  std::string edge_type;
  std::string target_id;
  std::optional<std::string> source_id;  // none: the note itself
};

}  // namespace tovlex::okf

// Merge keys for the readers that walk the YAML library's nodes: a mapping entry whose key is a
// plain `<<` (or one tagged `!!merge`) stands for the entries of the map it names, or of each
// map of the list it names.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace YAML {
class Node;
}

namespace tovlex::quillet {

using YamlNodeEntries = std::vector<std::pair<YAML::Node, YAML::Node>>;

// What a reader asks of the merge step: which keys are the same key, and how far aliases and
// merges may expand together.
struct YamlMergeRules {
  // A text that only the same key gives, or none for a key that no other equals.
  std::function<std::optional<std::string>(const YAML::Node& key)> key_identity;
  // The entries walked so far, shared with the reader's own count of the values it expands.
  std::size_t* walked = nullptr;
  std::size_t limit = 0;
  // What is refused past `limit`.
  std::string too_large;
};

// The entries of the mapping node `map` with its merge key resolved: the map's own keys win over
// merged ones, and of a list of maps the first that holds a key gives it. A merged map has its
// own merge key resolved first; only the top level of a merged map is taken. The merged entries
// come first, then the map's own, each in the order written. A map without a merge key gives its
// entries as they are.
//
// Throws YamlError, naming the line and column of the key, for a merge of anything but a map or
// a list of maps, for a map with two merge keys, for a merge of a map into itself and once the
// walked entries pass the limit.
YamlNodeEntries yaml_mapping_entries(const YAML::Node& map, const YamlMergeRules& rules);

}  // namespace tovlex::quillet

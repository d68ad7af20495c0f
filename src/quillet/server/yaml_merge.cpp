/*
 * Turns a YAML map node into a flat list of key and value nodes with its merge key resolved.
 * Merger splits the entries into the map's own and the merge key's value, flattens each merged map
 * by recursion and drops merged keys that are already held. The recursion shares a stack of the
 * maps being merged, which stops cycles, and the caller's counter, which bounds the expansion.
 */
#include "quillet/server/yaml_merge.h"

#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "quillet/server/yaml_value.h"

namespace tovlex::quillet {

namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// The library tags a plain scalar `?` and a quoted one `!`, so `<<` merges while "<<" stays an
// ordinary key.
bool is_merge_key(const YAML::Node& key) {
  if (!key.IsScalar()) return false;
  return key.Tag() == kMergeTag || (key.Tag() == "?" && key.Scalar() == "<<");
}

std::string position(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return fmt::format("at line {} column {}", mark.line + 1, mark.column + 1);
}

// An empty list passes too, so `<<: []` merges nothing and the merge key itself vanishes.
bool merges_maps(const YAML::Node& value) {
  if (value.IsMap()) return true;
  if (!value.IsSequence()) return false;
  for (const YAML::Node& item : value) {
    if (!item.IsMap()) return false;
  }
  return true;
}

class Merger {
 public:
  explicit Merger(const YamlMergeRules& rules) : rules_(rules) {}

  YamlNodeEntries entries(const YAML::Node& map) {
    YamlNodeEntries own;
    std::optional<std::pair<YAML::Node, YAML::Node>> merge;
    for (const auto& entry : map) {
      if (!is_merge_key(entry.first)) {
        own.emplace_back(entry.first, entry.second);
        continue;
      }
      if (merge) {
        throw YamlError{fmt::format("a map holds two merge keys `<<` (the second {}); merge a "
                                    "list of maps with one: `<<: [*a, *b]`",
                                    position(entry.first))};
      }
      if (!merges_maps(entry.second)) {
        throw YamlError{fmt::format("a merge key `<<` takes a map or a list of maps; write \"<<\" "
                                    "in quotes for a key of that name {}",
                                    position(entry.first))};
      }
      merge.emplace(entry.first, entry.second);
    }
    if (!merge) return own;

    // An alias can name the map that holds it: merging it would never end.
    for (const YAML::Node& open : open_) {
      // is() compares node identity, not content, so equal maps written apart do not count as a
      // cycle.
      if (open.is(map)) {
        throw YamlError{fmt::format("a merge key `<<` names a map that holds it, {}; merge a map "
                                    "written elsewhere",
                                    position(merge->first))};
      }
    }
    open_.push_back(map);
    std::vector<YAML::Node> sources;
    if (merge->second.IsMap()) {
      sources.push_back(merge->second);
    } else {
      for (const YAML::Node& item : merge->second) sources.push_back(item);
    }
    std::set<std::string> held;
    // Own keys go in first so that they beat merged ones: for `{<<: *base, x: 1}` with base `{x:
    // 0, y: 2}`, x is held already and only y is taken.
    for (const auto& [key, value] : own) {
      if (std::optional<std::string> id = rules_.key_identity(key)) held.insert(std::move(*id));
    }
    YamlNodeEntries out;
    for (const YAML::Node& source : sources) {
      for (auto& entry : entries(source)) {
        if (++*rules_.walked > rules_.limit) throw YamlError{rules_.too_large};
        std::optional<std::string> id = rules_.key_identity(entry.first);
        // A key without an identity is kept, as nothing can be said to equal it.
        if (id && !held.insert(std::move(*id)).second) continue;
        out.push_back(std::move(entry));
      }
    }
    // Popping here lets a list name the same map twice, as in `[*a, *a]`; only a merge still in
    // progress is refused.
    open_.pop_back();
    for (auto& entry : own) out.push_back(std::move(entry));
    return out;
  }

 private:
  const YamlMergeRules& rules_;
  std::vector<YAML::Node> open_;  // the maps whose merge is being resolved, outermost first
};

}  // namespace

YamlNodeEntries yaml_mapping_entries(const YAML::Node& map, const YamlMergeRules& rules) {
  return Merger(rules).entries(map);
}

}  // namespace tovlex::quillet

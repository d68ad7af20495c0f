// Properties named like a field an export format keeps for itself (a D3 node's "type", the
// "source_id" column of a relationship file): such a property is written under the first free
// name "<name>_2", "<name>_3", ..., and the export names every such change in a warning.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tovlex {

// The first of "<name>_2", "<name>_3", ... for which `taken(candidate)` is false.
template <class Taken>
std::string free_field_name(std::string_view name, Taken&& taken) {
  for (std::size_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}_{}", name, n);
    if (!taken(std::string_view(candidate))) return candidate;
  }
}

// One property written under another name.
struct RenamedColumn {
  std::string property;
  std::string column;
};

// The header names of `properties` (in their order) written after the `fixed` columns: each
// property keeps its name unless a fixed column has it, and then takes the first free name,
// which neither a fixed column nor another property holds. The properties so renamed are
// added to `renamed` in order.
std::vector<std::string> columns_beside(const std::vector<std::string>& fixed,
                                        const std::vector<std::string>& properties,
                                        std::vector<RenamedColumn>& renamed);

// The renames one export made, counted by what holds the property ("node", "relationship")
// and the type of its holders, and safe to add to from several threads. A writer's threads
// add their counts once per run of elements.
class RenameTally {
 public:
  struct Key {
    std::string holder;  // "node" or "relationship"
    std::string type;
    std::string property;
    std::string written;
    auto operator<=>(const Key&) const = default;
  };
  void add(const std::map<Key, std::uint64_t>& counts);
  // One warning per rename, in the order of the keys: "{format}: ... property '{}' of {n}
  // {holder}(s) of type '{}' is written as '{}', since '{}' is the {why}".
  std::vector<std::string> warnings(std::string_view format,
                                    std::string_view (*why)(const Key&)) const;

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::uint64_t> counts_;
};

}  // namespace tovlex

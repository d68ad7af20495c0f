// The nodes of a type that a condition on `name` may reach, through the type's index on `name`.
//
// `n.name` reads the node's stored `name`, or its title when it holds none. An index on `name`
// lists the stored values only, so it answers the named nodes; the nodes of the type that hold no
// `name` are reached by their titles. Those are found by one read of the type, filed by title,
// and kept until forget(): MERGE keeps them for its statement while its writes leave names and
// titles alone, a MATCH for the rows of one clause (it writes nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

class NameKeyedNodes {
 public:
  // The nodes of `label` whose `name` may equal `wanted`, in node order: the index's nodes for
  // the value and the nodes without a name whose title may equal it. More may come back than
  // match; the caller tests each with its own equality. Nothing when the label has no index on
  // `name` or the index cannot look the value up (the caller reads the label).
  std::optional<std::vector<std::uint32_t>> candidates(const DirGraph& graph, const std::string& label,
                                                       const Value& wanted);
  // Drops the nodes without a name found so far: the next call reads the type again.
  void forget() { nameless_.clear(); }
  bool holds_any() const { return !nameless_.empty(); }

 private:
  struct Nameless {
    // Title key (as an equality join files it) -> nodes, in node order.
    absl::flat_hash_map<Value, std::vector<std::uint32_t>, ValueHashSip> by_title;
    // Every node without a name, for a value no key can stand for.
    std::vector<std::uint32_t> all;
  };
  const Nameless& nameless(const DirGraph& graph, const std::string& label);
  absl::flat_hash_map<std::string, Nameless> nameless_;
};

}  // namespace tovlex::cypher

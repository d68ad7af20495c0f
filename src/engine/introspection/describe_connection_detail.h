// The deep-dive of named connection types: which node types their edges join and how often,
// what the edges' properties hold, the type's embeddings and text indexes, and two sample edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovlex {
class DirGraph;
}

namespace tovlex::introspection {

// Appends the `<connections>` element. Every name is checked before anything is written: the
// first unknown one gives the message "Connection type '{}' not found. Available: {}" and `out`
// is left as it was.
std::optional<std::string> describe_connection_detail(const DirGraph& graph,
                                                      const std::vector<std::string>& names,
                                                      std::uint64_t max_pairs,
                                                      std::optional<std::uint64_t> sample_truncate,
                                                      std::string& out);

}  // namespace tovlex::introspection

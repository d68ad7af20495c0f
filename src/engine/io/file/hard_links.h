// A graph file with more than one name (hard links): its write-ahead log lies beside one name
// only, unseen by a load or a save through the others.
#pragma once

#include <optional>
#include <string>

namespace tovlex::graph_file {

// Why a durable open of the graph file at `path` is refused: it has more than one hard link.
// None for a file of one name (or none yet).
std::optional<std::string> durable_link_refusal(const std::string& path);

}  // namespace tovlex::graph_file

// The keys a row of the engine's own adds to a node's properties (the node type, a search
// score). A property the user stored under the same name keeps its key in the row; the engine's
// value moves to a free key, and a warning says where.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

// The key for the engine's `wanted` value ("type", "score") in a row whose stored property
// names are `stored`: `wanted` itself when no property takes it, else its fallback
// ("node_type", "similarity"), with leading underscores until no property takes it.
std::string engine_row_key(std::string_view wanted, const std::vector<std::string>& stored);

// "{method}: a property named '{wanted}' is stored on these nodes: the rows give it under
// '{wanted}' and {what} under '{moved}'."
std::string moved_row_key_warning(std::string_view method, std::string_view wanted,
                                  std::string_view moved, std::string_view what);

}  // namespace tovlex

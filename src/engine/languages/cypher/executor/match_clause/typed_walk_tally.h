// How many walks of one relationship type a query thread made lately over one graph, across the
// passes that made them: a statement that walks the type from each of many rows (a count per
// row, a subquery per row) matches many small patterns, each pass walking a few lists, and
// together they walk as many lists as one pass over the nodes would.
#pragma once

#include <cstdint>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::cypher {

// Adds `walks` walks of `type` (either way) over `graph` to this thread's tally and gives the
// tally. The thread keeps the last few (graph, type) pairs it walked, a graph known by its
// identity and line of contents; a pair it let go, or whose graph changed since, starts again
// from nothing.
std::uint64_t tally_typed_walks(const DirGraph& graph, InternedKey type, std::uint64_t walks);

// Adds `entries` list entries of other types that walks of `type` over the backend graph of
// number `graph_serial` (GraphSlots::serial) read and passed over, and tells whether the pair's
// entries together reached `bound`; when they did, the pair's entries start again from nothing
// (the table they paid for is built once).
bool tally_skipped_entries(std::uint64_t graph_serial, InternedKey type, std::uint64_t entries,
                           std::uint64_t bound);

}  // namespace tovlex::cypher

// The write side of the column sections: one packed column store per node type.
//
// A loader gives the p-th node of a type (ascending slot) row p of the type's store and checks
// that the store has exactly as many rows as the type has nodes. A store that a graph built
// through its writes need not look like that: removed nodes leave rows behind, reused slots take
// rows at the end, and nodes written without a store keep their properties inline. Such a type
// is written from a dense copy of its rows built for the save; the graph itself is not changed.
#pragma once

#include "engine/io/file/portable/graph_records.h"

#include <vector>

#include "engine/io/file/portable/portable_format.h"

namespace tovlex::graph_file {

// Every property key of every column store must be known to the interner, or the section could
// not name its column. The first unknown key is refused (invalid data) with "ColumnStore for
// type '{}' contains unregistered InternedKey {}; refusing to serialize an unknown property
// name". Types are visited in ascending byte order of their names.
void check_column_keys_registered(const DirGraph& g);

// The column section of every node type that has a store or nodes with inline properties, in
// ascending byte order of the type names: the packed store, compressed, with its head entry
// (type name, row count, declared columns; the stored size is filled in by the image).
std::vector<ColumnSectionImage> encode_column_sections(const DirGraph& g);

}  // namespace tovlex::graph_file

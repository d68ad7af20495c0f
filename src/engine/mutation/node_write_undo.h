// The statement journal records that the batch writers add on top of what the backends journal
// themselves.
//
// The in-memory backends (memory, forked, mapped) already journal every property, title and
// node-slot change they make. What they cannot know is a bulk append that bypasses them: the
// batch takes a type's column store out, appends rows and puts it back. Before that happens the
// store's shape is journaled once, so a failed statement cuts the store back to its old rows and
// columns (or drops it when the statement created it); and each new node's entry in the type
// index is journaled so the node leaves the type's list again. Without a running statement (or on
// a disk graph) nothing is recorded.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/column_store.h"

namespace tovlex {

class DirGraph;

namespace batch {

// Journals the shape of `type`'s store (its row count, column count and key layout) once per
// statement and type, before rows are appended to it. `created` says the statement is creating
// the store; a null `store` records an empty one.
void log_store_before(DirGraph& g, InternedKey type, const ColumnStore* store, bool created);

// Adds the node to its type's list in the type index, journaling the addition first. Returns
// whether the type was new to the index.
bool add_to_type_index(DirGraph& g, std::string_view type, std::uint32_t node);

// Whether the innermost backend keeps a statement journal right now.
bool has_statement_journal(const DirGraph& g);

}  // namespace batch

}  // namespace tovlex

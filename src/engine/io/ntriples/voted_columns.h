// The kinds a load of a memory graph settles on for its columns, by the votes of all its rows.
//
// A memory load writes row by row, and a column would otherwise take the kind of the first
// value it met: integers before a float would stay integers, integers after one would become
// floats. The column build of a mapped or disk graph types each column by every value of the
// load instead; this brings a memory load to the same kinds, so one input loads alike on every
// storage.
#pragma once

#include "engine/graph/storage/column_store.h"
#include "engine/io/ntriples/column_builder.h"

namespace tovlex::ntriples {

// For every property the votes type Float64 (numbers only, every integer one a double holds
// exactly) whose column in `store` is Mixed: the column becomes a Float64 column of the same
// values. Only a store whose every row the votes counted is changed.
void settle_voted_float_columns(ColumnStore& store, const column_builder::TypeStats& votes);

}  // namespace tovlex::ntriples

// Embedding columns of a node load: columns that column_types marks "embedding" carry one
// vector per row; they become node embedding stores of the loaded type instead of properties.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::py {

struct EmbeddingRow {
  Value id;
  std::vector<float> vector;
};

struct EmbeddingColumn {
  std::string name;
  std::vector<EmbeddingRow> rows;
};

// The store a column fills: the column's own name when it already ends in "_emb", else the name
// followed by "_emb".
std::string embedding_column_store_name(const std::string& column);

// Reads every row's id and vector from the frame; nothing is written. A missing column or a
// cell that doesn't convert raises its Python error.
std::vector<EmbeddingColumn> read_embedding_columns(PyObject* data, const std::string& id_field,
                                                    const std::vector<std::string>& columns);

// Refuses, before anything is written, a column whose vectors can't join the store already
// there: a coordinate that is NaN or infinite, or a first vector of another length than the
// store's vectors (ValueError).
void check_embedding_dimensions(const DirGraph& graph, const std::string& node_type,
                                const std::vector<EmbeddingColumn>& columns);

// After the node upsert: each column's vectors go into the store of (node type, store name), a
// store made new when there is none. A row whose vector length differs from the column's first
// one, or whose id names no node of the type, is left out; one warning per column counts them.
void store_embedding_columns(DirGraph& graph, const std::string& node_type,
                             const std::vector<EmbeddingColumn>& columns);

}  // namespace tovlex::py

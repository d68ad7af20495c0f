/*
 * Moves embedding vectors from frame columns into a node type's embedding stores in three steps:
 * read them into EmbeddingColumn values, check them against the graph, then store them. The check
 * must run before the store step, which does not refuse a store of another dimension but starts a
 * new one in its place. Both steps derive the store name and the column's dimension through the
 * same helpers, so they agree on which store is meant. Reading needs Python objects; the other two
 * work on the copied vectors.
 */
#include "python/graph/pyapi/loading_embeddings.h"

#include <fmt/format.h>

#include <cmath>

#include "engine/datatypes/format.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/schema/embedding_registry.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/datatypes/py_in.h"
#include "python/graph/pyapi/loading_frames.h"
#include "python/graph/pyapi/vector_helpers.h"

namespace tovlex::py {

namespace {

// The column `name` of the frame as a Python list of its cells.
PyRef frame_column_cells(PyObject* frame, const std::string& name) {
  PyRef key = make_str(name);
  PyRef series = checked(PyObject_GetItem(frame, key.get()));
  PyRef list = checked(PyObject_CallMethod(series.get(), "tolist", nullptr));
  // The tolist method belongs to whatever object the frame returned, so its result is checked
  // before the PyList macros, which do no checking, are used on it.
  if (!PyList_Check(list.get())) {
    throw_type_error(fmt::format("'{}' object is not an instance of 'list'",
                                 type_name_of(list.get())));
  }
  return list;
}

// The first row sets the dimension for the whole column. Zero means there are no rows or the first
// vector is empty, and callers skip such a column.
std::size_t first_dimension(const EmbeddingColumn& column) {
  return column.rows.empty() ? 0 : column.rows.front().vector.size();
}

// The store a column's vectors go into, when the type has it already.
const EmbeddingStore* column_store(const DirGraph& graph, const std::string& node_type,
                                   const std::string& store_name) {
  return node_store(graph, node_type, embedding_text_column(store_name));
}

}  // namespace

// A name that already has the suffix is its own store name; a column "title" without it goes to
// "title_emb".
std::string embedding_column_store_name(const std::string& column) {
  if (column.ends_with(kEmbeddingStoreSuffix)) return column;
  return fmt::format("{}_emb", column);
}

std::vector<EmbeddingColumn> read_embedding_columns(PyObject* data, const std::string& id_field,
                                                    const std::vector<std::string>& columns) {
  std::vector<EmbeddingColumn> out;
  // With no embedding columns the frame's id column is not read at all.
  if (columns.empty()) return out;
  PyRef ids = frame_column_cells(data, id_field);
  const Py_ssize_t rows = PyList_GET_SIZE(ids.get());
  // One cache serves the cells of all the columns.
  VectorReadCache cache;
  for (const std::string& name : columns) {
    PyRef cells = frame_column_cells(data, name);
    // Ids and cells are paired by position, so the walk stops at the shorter list.
    const Py_ssize_t count = std::min(rows, PyList_GET_SIZE(cells.get()));
    EmbeddingColumn column{name, {}};
    column.rows.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
      Value id = py_to_value(PyList_GET_ITEM(ids.get(), k));
      std::vector<float> vector = numpy_vector_to_f32(PyList_GET_ITEM(cells.get(), k), cache);
      column.rows.push_back({std::move(id), std::move(vector)});
    }
    out.push_back(std::move(column));
  }
  return out;
}

void check_embedding_dimensions(const DirGraph& graph, const std::string& node_type,
                                const std::vector<EmbeddingColumn>& columns) {
  for (const EmbeddingColumn& column : columns) {
    // A vector that is not finite would be stored and then refused by every reader of the
    // file it is saved to: the load is refused whole instead.
    for (const EmbeddingRow& row : column.rows) {
      // Covers all rows, including those the store step would later drop for their length or an
      // unknown id.
      for (std::size_t i = 0; i < row.vector.size(); ++i) {
        if (!std::isfinite(row.vector[i])) {
          throw_value_error(
              fmt::format("Invalid embedding: vector coordinate {} must be finite (got {})", i,
                          format_float32_shortest(row.vector[i])));
        }
      }
    }
    const std::size_t dimension = first_dimension(column);
    if (dimension == 0) continue;
    const std::string store_name = embedding_column_store_name(column.name);
    const EmbeddingStore* existing = column_store(graph, node_type, store_name);
    // An empty store cannot conflict whatever its dimension, because the store step builds a new
    // one when the dimensions differ. A store holding vectors of 768 against a column of 384 goes
    // on to the error.
    if (existing == nullptr || existing->slot_count() == 0 || existing->dimension() == dimension) {
      continue;
    }
    throw_value_error(fmt::format(
        "add_nodes: embedding column '{}' holds vectors of dimension {}, but the embedding store "
        "'{}.{}' holds vectors of dimension {}; nothing was written. Remove the store first or "
        "load vectors of dimension {}.",
        column.name, dimension, node_type, store_name, existing->dimension(),
        existing->dimension()));
  }
}

// Fills a separate store for each column and installs it only at the end. Rows that do not fit are
// counted and reported as a warning instead of failing the load.
void store_embedding_columns(DirGraph& graph, const std::string& node_type,
                             const std::vector<EmbeddingColumn>& columns) {
  for (const EmbeddingColumn& column : columns) {
    const std::size_t dimension = first_dimension(column);
    // A column whose first vector is empty gives no dimension to build a store with.
    if (dimension == 0) continue;
    const std::string store_name = embedding_column_store_name(column.name);
    const EmbeddingStore* existing = column_store(graph, node_type, store_name);
    // Earlier loads of the type keep their vectors: a type loaded in several calls ends with
    // the vectors of all of them, and a later row of a node replaces its earlier vector.
    Arc<EmbeddingStore> store = existing != nullptr && existing->dimension() == dimension
                                    ? make_arc<EmbeddingStore>(*existing)
                                    : make_arc<EmbeddingStore>(EmbeddingStore::with_dimension(dimension));
    std::size_t other_length = 0;
    std::size_t no_node = 0;
    std::size_t stored = 0;
    // Tells the change record below whether the new store began as a copy of the old vectors. It
    // is set before install_node_store, so existing is not read after the type's store has been
    // replaced.
    const bool kept = existing != nullptr && existing->dimension() == dimension;
    std::vector<std::uint32_t> written;
    for (const EmbeddingRow& row : column.rows) {
      // Length is tested before the id, so a row failing both counts once and the two totals can
      // be added.
      if (row.vector.size() != dimension) {
        ++other_length;
        continue;
      }
      std::optional<std::uint32_t> node = graph.lookup_by_id(node_type, row.id);
      if (!node) {
        ++no_node;
        continue;
      }
      store.get_mut()->upsert(*node, row.vector);
      written.push_back(*node);
      ++stored;
    }
    // When no row was stored, nothing is installed and the type's present store stays as it was.
    if (stored > 0) {
      install_node_store(graph, node_type, store_name, std::move(store));
      // Four is the length of "_emb". The record takes the name without it, "title" for
      // "title_emb"; the size test keeps a store named just "_emb" from giving an empty name.
      if (store_name.size() > 4 && store_name.ends_with("_emb")) {
        record_node_embedding_change(graph, node_type,
                                     std::string_view(store_name).substr(0, store_name.size() - 4),
                                     kept ? 1 : 0, written);
      }
    }
    // With 10 rows, 2 of another length and 1 unknown id, the text says 3 of 10 were not stored;
    // the other 7 are already in the graph.
    if (other_length + no_node > 0) {
      warn_after_load(fmt::format(
          "add_nodes: {} of {} rows of embedding column '{}' were not stored ({} with a vector "
          "length other than {}, {} whose id matches no '{}' node)",
          other_length + no_node, column.rows.size(), column.name, other_length, dimension,
          no_node, node_type));
    }
  }
}

}  // namespace tovlex::py

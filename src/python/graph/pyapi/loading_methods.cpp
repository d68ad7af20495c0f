// The loading block of KnowledgeGraph: its method entries and their stored text signatures.
#include "python/graph/pyapi/loading_methods.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/statement_calls.h"

namespace tovlex::py {

namespace {

// Getter of the node_types property. The answer is built from the handle's graph on each read and
// nothing is kept between reads, so types added by a load show up the next time the property is
// read.
PyRef kg_node_types(PyObject* self) {
  // Holding the interpreter lock is not enough to read the graph: kg_add_nodes releases that lock
  // during its upsert, and another thread can get here meanwhile. The borrow is taken before the
  // graph is touched and lasts until the result has been built.
  SharedBorrow borrow(self);
  return sorted_type_names(*handle_of(self).graph);
}

// The parameter list the four relationship-load spellings share, word for word.
#define TOVLEX_RELATIONSHIP_LOAD_PARAMETERS                                                  \
  "($self, data, connection_type, source_type, source_id_field, target_type, "              \
  "target_id_field, source_title_field=None, target_title_field=None, columns=None, "       \
  "skip_columns=None, conflict_handling=None, column_types=None, query=None, "              \
  "extra_properties=None, git_sha=None, modified_by=None, on_invalid=\"warn\")\n--\n\n"

// Each text starts with the method's own name and parameter list, closed by the "--" line and a
// blank line. CPython splits it there: the first part becomes __text_signature__, the rest
// __doc__. If the name differs from the entry's or the separator is damaged, the signature is lost
// and shows up as plain documentation. The list is only text, so a parameter added to add_nodes
// must also go into kAddNodesParams and the conversion in loading_nodes.cpp, and a default changed
// here, such as on_invalid="warn", must be changed in AddNodesArgs too.
const PyMethodDef kLoadingMethodsMethods[] = {
    method_kw<&kg_add_nodes>(
        "add_nodes",
        "add_nodes($self, data, node_type, unique_id_field, node_title_field=None, columns=None, "
        "conflict_handling=None, skip_columns=None, column_types=None, timeseries=None, "
        "nullable_int_downcast=False, labels=None, managed_reload=False, git_sha=None, "
        "modified_by=None, on_invalid=\"warn\")\n--\n\n"
        "Add nodes from a pandas DataFrame.\n\n"
        "Each row is one node of `node_type`, identified by its value in `unique_id_field`: a row "
        "whose id exists updates that node under `conflict_handling` ('update', 'replace', "
        "'skip', 'preserve' or 'sum'), any other row creates one. Rows without a usable id are "
        "skipped and reported (`on_invalid='warn'`), skipped silently ('skip'), or refuse the "
        "whole load before anything is written ('error'). Returns a report dict."),
    method_kw<&kg_add_relationships>(
        "add_relationships",
        "add_relationships" TOVLEX_RELATIONSHIP_LOAD_PARAMETERS
        "Add relationships from a DataFrame or read-only Cypher query.\n\n"
        "Each row names its source node by `source_id_field` and its target node by "
        "`target_id_field`; its other columns become relationship properties. An id that no node "
        "carries gets a provisional node. With `query` instead of `data`, the rows are the result "
        "of a read-only query over this graph, which must return columns named like the two id "
        "fields. Returns a report dict."),
    method_kw<&kg_replace_relationships>(
        "replace_relationships",
        "replace_relationships" TOVLEX_RELATIONSHIP_LOAD_PARAMETERS
        "Replace each input source node's relationships of a type with the input's — an atomic "
        "edge upsert.\n\n"
        "Takes the arguments of add_relationships. Every relationship of `connection_type` that "
        "leaves a source node the input names is removed, then the rows are loaded; a source "
        "node the input does not name keeps its relationships. If the load fails, the removed "
        "relationships are put back. Returns a report dict."),
    method_kw<&kg_add_connections>(
        "add_connections",
        "add_connections" TOVLEX_RELATIONSHIP_LOAD_PARAMETERS
        "Pointer to add_relationships(), the primary spelling; a connection is a relationship."),
    method_kw<&kg_replace_connections>(
        "replace_connections",
        "replace_connections" TOVLEX_RELATIONSHIP_LOAD_PARAMETERS
        "Pointer to replace_relationships(), the primary spelling; a connection is a "
        "relationship."),
    method_kw<&kg_add_nodes_bulk>(
        "add_nodes_bulk",
        "add_nodes_bulk($self, nodes, *, git_sha=None, modified_by=None)\n--\n\n"
        "Add nodes of several types in one call.\n\n"
        "`nodes` is a list of dicts, each with 'node_type', 'unique_id_field', "
        "'node_title_field' and 'data' (a DataFrame). Returns a dict from node type to the "
        "number of nodes created or updated."),
    method_kw<&kg_add_relationships_bulk>(
        "add_relationships_bulk",
        "add_relationships_bulk($self, connections, *, git_sha=None, modified_by=None)\n--\n\n"
        "Add relationships of several types in one call.\n\n"
        "`connections` is a list of dicts, each with 'source_type', 'target_type', "
        "'connection_name' and 'data' (a DataFrame with the columns 'source_id' and "
        "'target_id'; its other columns become properties). Returns a dict from connection name "
        "to the number of relationships created."),
    method_kw<&kg_add_relationships_from_source>(
        "add_relationships_from_source",
        "add_relationships_from_source($self, connections, *, git_sha=None, modified_by=None)"
        "\n--\n\n"
        "As add_relationships_bulk, skipping every specification whose source or target type "
        "is not in the graph when the call starts."),
    method_kw<&kg_add_connections_bulk>(
        "add_connections_bulk",
        "add_connections_bulk($self, connections, *, git_sha=None, modified_by=None)\n--\n\n"
        "Pointer to add_relationships_bulk(); a connection is a relationship."),
    method_kw<&kg_add_connections_from_source>(
        "add_connections_from_source",
        "add_connections_from_source($self, connections, *, git_sha=None, modified_by=None)"
        "\n--\n\n"
        "Pointer to add_relationships_from_source(); a connection is a relationship."),
};

#undef TOVLEX_RELATIONSHIP_LOAD_PARAMETERS

// Only a getter is given. The text has no signature header, since a property takes no arguments.
const PyGetSetDef kLoadingMethodsProperties[] = {
    property<&kg_node_types>("node_types", "Get the set of node types that exist in the graph."),
};

// Joins the two tables for submission; the third part stays empty. Neither table ends in the null
// entry CPython uses to find the end of a method or getset table, so they have to be read by their
// length.
const MethodBlock kLoadingBlock{kLoadingMethodsMethods, kLoadingMethodsProperties, {}};

}  // namespace

// Must stay below kLoadingBlock: objects at namespace scope are initialized in the order they are
// defined within one source file. Between source files C++ fixes no such order, so the place of
// this block among the others is given by the explicit priority and not by when it is submitted.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kLoadingBlock,
                           block_priority(BlockOrder::KgLoadingMutation))

}  // namespace tovlex::py

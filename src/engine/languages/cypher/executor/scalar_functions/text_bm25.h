// text_bm25(entity, property, query): the BM25 relevance of a node's or relationship's indexed
// text to a query, read from the text index built over (entity type, property).
//
// Ranking is opt-in: without an index on the key the call fails and says how to build one. A
// stale index is brought up to date in place when its outstanding documents are within its
// auto_refresh_limit; otherwise it is read as it is and the query carries one warning.
//
// The query terms (term ids and idf values) depend only on the index, not on the row, so an
// execution prepares them once: the first call whose property and query are constant fills the
// executor's set-once cell, and later rows reuse it while the index's generation is unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/text_index/bm25.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/scalar_functions/function_args.h"

namespace tovlex::cypher {

class CypherExecutor;

struct Bm25Context {
  bool relationship = false;
  std::string type;
  std::string property;
  std::optional<std::string> query;  // none for a Null query
  std::vector<Bm25QueryTerm> terms;
  std::uint64_t generation = 0;
  // The property and query arguments as written, when both are constant (the cell's key).
  std::optional<Expression> property_arg;
  std::optional<Expression> query_arg;
};

// The function body (the utility family hands the name over).
Value call_text_bm25(FunctionArgs& args);

// The context of a node call with property `property` and query `query` (none: Null) on
// `type`: finds the index, applies the freshness rule (refresh in place or a warning), prepares
// the terms. Throws the missing-index error.
Bm25Context prepare_node_text_bm25(const CypherExecutor& exec, const std::string& type,
                                   const std::string& property,
                                   const std::optional<std::string>& query);

// The missing node index error text.
std::string missing_node_text_index_message(const CypherExecutor& exec, std::string_view type,
                                            std::string_view property);

}  // namespace tovlex::cypher

// Constant arguments of scoring calls, their options, and which evaluation errors are the user's.
//
// vector_score(), text_score() and text_bm25() take one row-dependent subject (the node) and
// trailing arguments that are almost always the same for every row: a property name, a query
// vector or text, a metric, an options map. Recognising those trailing arguments as constants
// lets the scoring calls and vector retrieval prepare a call once instead of once per row.
//
// A fast path that evaluates a condition per candidate (scans, fused clauses) must not hide a
// mistake in the query behind "no match": is_fallback_user_error picks out the errors that end
// the query; any other evaluation error only disqualifies the candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher::executor {

struct ConstMapEntry;

// One argument whose value does not depend on the row.
struct ConstValue {
  // A query parameter, resolved by the caller against the query's parameters.
  struct Param {
    std::string name;
    bool operator==(const Param&) const = default;
  };
  // A list literal whose items are all literals.
  struct List {
    std::vector<Value> items;
    bool operator==(const List&) const = default;
  };
  // A map literal whose entry values are all constant, in the order written.
  struct Map {
    std::vector<ConstMapEntry> entries;
    bool operator==(const Map&) const;
  };

  std::variant<Value, Param, List, Map> kind;

  bool operator==(const ConstValue&) const = default;
};

struct ConstMapEntry {
  std::string key;
  ConstValue value;
  bool operator==(const ConstMapEntry&) const = default;
};

// The constant form of an expression: a literal, a parameter, a list of literals or a map of
// constants; nothing for anything else (a list holding a parameter or a nested list included).
// Evaluates nothing.
std::optional<ConstValue> constant_value_of(const Expression& e);

// The constant forms of every argument after the first (which is never looked at); nothing as
// soon as one of them is not constant, or when there are no arguments at all.
std::optional<std::vector<ConstValue>> constant_trailing_args(std::span<const Expression> args);

// Whether `e` has the constant form `form`: the same literal value, the same parameter name, a
// list literal of the same literals, or a map literal with the same keys in the same order and
// matching values. Evaluates nothing.
bool constant_matches(const ConstValue& form, const Expression& e);

// ---- vector_score() options --------------------------------------------------------------------

enum class VectorMetric : std::uint8_t { Cosine, DotProduct, Euclidean, Poincare };

// "cosine", "dot_product", "euclidean", "poincare" (exact case). Throws EngineError
// (CypherExecution) "vector_score(): unknown metric '{}'. Use 'cosine', 'dot_product',
// 'euclidean', or 'poincare'." for anything else.
VectorMetric parse_vector_score_metric(std::string_view name);

// The `exact` flag of an options map ({exact: true}); false for an empty map. Throws for a
// value that is not a Map, an unknown key (the first in name order), or a non-boolean exact.
bool parse_vector_score_options_map(const Value& options);

struct VectorScoreOptions {
  bool exact = false;
  // Absent: the embedding store's own metric.
  std::optional<VectorMetric> metric;
  bool operator==(const VectorScoreOptions&) const = default;
};

// The evaluated arguments after (node, property, query): none; a metric name or an options
// map; or a metric name and then an options map. A single argument that is neither a String
// nor a Map selects the cosine metric. Throws the readers' messages, or "vector_score():
// expected (node, property, query [, metric] [, options])" for any other shape.
VectorScoreOptions parse_vector_score_options(std::span<const Value> trailing);

// The `exact` option of an embedding query procedure's CALL options: nothing when absent or
// Null, else its Boolean. Throws "CALL {procedure}: 'exact' must be a boolean, got {type}" for
// any other value.
std::optional<bool> procedure_exact_option(const PropMap& options, std::string_view procedure);

// ---- user errors on fast paths -----------------------------------------------------------------

// True for the evaluation errors that are the query's own mistake and must be reported rather
// than treated as "candidate does not match": a non-list given to iteration, an invalid regular
// expression or pattern, a missing parameter, and the argument and missing-index errors of the
// vector and text scoring functions. Case-sensitive.
bool is_fallback_user_error(std::string_view message) noexcept;

}  // namespace tovlex::cypher::executor

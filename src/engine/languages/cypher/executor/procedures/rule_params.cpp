/*
 * Holds the shared groundwork of the rule procedures: a static table of the parameters they
 * accept, typed readers over the parameter map, helpers that turn YIELD items into output column
 * names, and a few small graph lookups. Readers return the value, a fallback or an empty optional,
 * and send every refusal through rule_fail, which throws. They look only at the key they are asked
 * for, so misspelt keys surface only when refuse_unknown_parameters is called. The table serves
 * both that check and the hint appended to error texts, so a parameter added to a rule must be
 * added there too.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/name_suggestion.h"
#include "engine/datatypes/value_debug.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/procedures/rule_support.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher::rules {
namespace {

// The required flag only decides which list of the hint a name appears in. Presence is enforced by
// the reader functions, not by this table.
struct RuleParam {
  std::string_view name;
  bool required;
};

struct RuleParamRow {
  std::string_view procedure;
  std::vector<RuleParam> params;
};

// Built once on first use and never changed afterwards, so pointers to its rows stay valid. The
// order inside a row is the order in which the hint prints the names.
const std::vector<RuleParamRow>& rule_parameter_table() {
  static const std::vector<RuleParamRow> kTable = {
      {"cardinality_violation", {{"type", true}, {"edge", true}, {"min", false}, {"max", false}}},
      {"cycle_2step", {{"type", true}, {"edge", true}}},
      {"duplicate_title", {{"type", true}}},
      {"duplicate_id", {{"type", true}}},
      {"outline", {{"root", true}, {"edge", true}, {"root_type", false}, {"max_depth", false}}},
      {"inverse_violation", {{"rel_a", true}, {"rel_b", true}}},
      {"kg_knn", {{"lat", true}, {"lon", true}, {"target_type", true}, {"k", false}}},
      {"missing_inbound_edge", {{"type", true}, {"edge", true}}},
      {"missing_required_edge", {{"type", true}, {"edge", true}}},
      {"null_property", {{"type", true}, {"property", true}}},
      {"orphan_node", {{"type", true}, {"link_type", false}, {"direction", false}}},
      {"parallel_edges", {{"edge", true}}},
      {"self_loop", {{"type", true}, {"edge", true}}},
      {"transitivity_violation", {{"rel", true}}},
      {"type_domain_violation", {{"edge", true}, {"expected_source", true}}},
      {"type_range_violation", {{"edge", true}, {"expected_target", true}}},
  };
  return kTable;
}

const RuleParamRow* parameter_row_of(std::string_view proc) {
  for (const RuleParamRow& row : rule_parameter_table()) {
    if (row.procedure == proc) return &row;
  }
  return nullptr;
}

// The pointer refers into the caller's map and is valid only while that entry exists. Null means
// the key is absent; a key given with a null value still returns a pointer.
const Value* param_lookup(const ProcedureParams& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &it->second;
}

// Drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. The range tests come before
// the cast because converting an out-of-range double or a NaN to an integer is undefined
// behaviour.
std::int64_t saturating_truncate(double x) {
  if (std::isnan(x)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest int64, so the comparison must
  // include equality.
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace

// Never returns normally. Callers depend on this: they dereference a pointer straight after the
// branch that found it null.
void rule_fail(std::string message) { throw EngineError::cypher_execution(std::move(message)); }

void RulePoll::check_now() const {
  // Stands in when no deadline was given, because the check is handed a deadline object rather
  // than a pointer.
  static const Deadline kNoDeadline;
  check_deadline_and_cancel(limits_.deadline ? *limits_.deadline : kNoDeadline, limits_.cancel);
}

bool has_parameter_row(std::string_view proc) { return parameter_row_of(proc) != nullptr; }

// For outline the result is " Accepted parameters — required: [root, edge], optional: [root_type,
// max_depth]." The leading space lets callers append it directly to a finished sentence; a
// procedure without a row gets an empty string.
std::string accepted_parameters_hint(std::string_view proc) {
  const RuleParamRow* row = parameter_row_of(proc);
  if (row == nullptr) return {};
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
  for (const RuleParam& p : row->params) (p.required ? required : optional).push_back(p.name);
  std::vector<std::string> parts;
  if (!required.empty()) parts.push_back(fmt::format("required: [{}]", fmt::join(required, ", ")));
  if (!optional.empty()) parts.push_back(fmt::format("optional: [{}]", fmt::join(optional, ", ")));
  if (parts.empty()) return {};
  return fmt::format(" Accepted parameters \u2014 {}.", fmt::join(parts, ", "));
}

// Compares names only, by exact spelling; missing required keys and wrong value types are left to
// the readers. A procedure without a table row is passed over silently.
void refuse_unknown_parameters(const ProcedureParams& params, std::string_view proc) {
  const RuleParamRow* row = parameter_row_of(proc);
  if (row == nullptr) return;
  std::vector<std::string> known;
  for (const RuleParam& p : row->params) known.emplace_back(p.name);
  // The smallest unknown name, so the message does not depend on the map's order.
  const std::string* unknown = nullptr;
  for (const auto& [key, value] : params) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // The binding refers to the key stored in the map, so its address remains usable after the
    // loop.
    if (unknown == nullptr || key < *unknown) unknown = &key;
  }
  if (unknown == nullptr) return;
  rule_fail(fmt::format("CALL {}: unknown parameter '{}'.{}{}", proc, *unknown,
                        suggest_closest_name(*unknown, known), accepted_parameters_hint(proc)));
}

// An absent key and a key with a non-string value give different messages. An empty string is
// accepted and returned as it is.
std::string required_string_param(const ProcedureParams& params, std::string_view key,
                                  std::string_view proc) {
  const Value* v = param_lookup(params, key);
  if (v == nullptr) {
    rule_fail(fmt::format(
        "CALL {}: missing required parameter '{}'. Use map syntax \u2014 e.g. CALL {}({{{}: 'X'}}).{}",
        proc, key, proc, key, accepted_parameters_hint(proc)));
  }
  if (!v->is_string()) {
    rule_fail(fmt::format("CALL {}: parameter '{}' must be a string, got {}", proc, key,
                          value_debug_text(*v)));
  }
  return std::string(v->as_str());
}

// Only absence gives an empty result. A value of the wrong type is refused, so it cannot pass for
// a parameter that was left out.
std::optional<std::string> optional_string_param(const ProcedureParams& params,
                                                 std::string_view key, std::string_view proc) {
  const Value* v = param_lookup(params, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    rule_fail(fmt::format("CALL {}: parameter '{}' must be a string, got {}", proc, key,
                          value_debug_text(*v)));
  }
  return std::string(v->as_str());
}

// Lenient by design of its branches: a value that is neither integer nor float gives the fallback
// without an error. No range is applied, so the caller must clamp the result itself.
std::int64_t integer_param_or(const ProcedureParams& params, std::string_view key,
                              std::int64_t fallback) {
  const Value* v = param_lookup(params, key);
  if (v == nullptr) return fallback;
  if (v->is_int64()) return v->as_int64();
  if (v->is_float64()) return saturating_truncate(v->as_float64());
  return fallback;
}

// Its messages name kg_knn, so another procedure cannot reuse it unchanged. Integers beyond 2^53
// may lose precision in the conversion, and NaN or infinite floats pass through.
double required_number_param(const ProcedureParams& params, std::string_view key) {
  const Value* v = param_lookup(params, key);
  if (v == nullptr) {
    rule_fail(fmt::format("CALL kg_knn: missing required parameter '{}'.{}", key,
                          accepted_parameters_hint("kg_knn")));
  }
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_float64()) return v->as_float64();
  rule_fail(fmt::format("CALL kg_knn: parameter '{}' must be numeric, got {}", key,
                        value_debug_text(*v)));
}

// For columns a rule cannot do without. The refusal lists the yielded names, not their aliases.
std::string yield_column_name(const std::vector<YieldItem>& items, std::string_view column,
                              std::string_view proc) {
  if (std::optional<std::string> name = yield_alias(items, column)) return *name;
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const YieldItem& item : items) names.push_back(fmt::format("\"{}\"", item.name));
  rule_fail(fmt::format("CALL {}: must YIELD '{}'. Got [{}].", proc, column,
                        fmt::join(names, ", ")));
}

// Gives the name under which a row must bind the column: YIELD node AS n gives "n", plain YIELD
// node gives "node". If a column is yielded twice, only the first item counts. An empty result
// tells the caller to skip the column.
std::optional<std::string> yield_alias(const std::vector<YieldItem>& items,
                                       std::string_view column) {
  for (const YieldItem& item : items) {
    if (item.name == column) return item.alias ? *item.alias : item.name;
  }
  return std::nullopt;
}

// A type for which the graph returns no list is an error here, not an empty scan.
std::vector<std::uint32_t> nodes_of_type_checked(const DirGraph& graph, std::string_view type) {
  std::optional<NodeList> list = graph.nodes_of_type(type);
  if (!list) rule_fail(fmt::format("Type '{}' has no nodes in this graph", type));
  return list->to_vec();
}

std::optional<std::string> node_type_name_of(const DirGraph& graph, std::uint32_t node) {
  std::optional<InternedKey> key = graph.backend.node_type_of(node);
  if (!key) return std::nullopt;
  return graph.interner.resolve(*key);
}

ResultRow rule_row_push(const std::string& name, std::uint32_t node) {
  ResultRow row;
  row.bind_node(name, node);
  return row;
}

// A key repeated in the list keeps its last text.
ProcedureParams string_params(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  ProcedureParams out;
  for (const auto& [key, text] : pairs) out[std::string(key)] = Value::string(text);
  return out;
}

}  // namespace tovlex::cypher::rules

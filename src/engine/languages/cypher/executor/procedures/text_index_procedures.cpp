/*
 * Checks the arguments of the text-index procedures and turns what the index functions report into
 * Cypher answer rows. The build, refresh and drop runs share one path: the prefix of the lowered
 * name picks nodes or relationships, the rest picks the operation, and arguments are checked
 * before the graph is touched. The listing walks the index entries, filters them and yields one
 * row for each that remains. Refusals go through one throwing helper, and the argument readers are
 * also open to other administrative procedures.
 */
#include "engine/languages/cypher/executor/procedures/text_index_procedures.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/procedures/admin_procedure_args.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// The closing dot belongs to the prefix, so cutting the prefix off "db.node_text_index.build"
// leaves exactly "build" to compare.
constexpr std::string_view kNodeTextPrefix = "db.node_text_index.";
constexpr std::string_view kEdgeTextPrefix = "db.relationship_text_index.";

// Being noreturn matters to the callers: they dereference an iterator or an optional right after
// the check that calls this, with no else branch.
[[noreturn]] void text_procedure_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// Cypher integers are signed, so a count above INT64_MAX is held at that value; a bare cast would
// turn 2^63 into a negative number.
Value text_index_count(std::uint64_t n) {
  return Value::int64(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
}

}  // namespace

// ---- argument checks -----------------------------------------------------------------------

void check_unknown_procedure_keys(std::string_view label, const ProcedureParams& args,
                                  const std::vector<std::string_view>& accepted) {
  // Stops at the first unaccepted key in the map's own iteration order, so with two wrong keys
  // only one is reported. The accepted names are printed in the order the caller lists them.
  for (const auto& [key, value] : args) {
    if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) continue;
    const std::string list = accepted.empty()
                                 ? std::string("(none — this procedure takes no parameters)")
                                 : fmt::format("{}", fmt::join(accepted, ", "));
    text_procedure_fail(fmt::format("{}: unknown parameter '{}'. Accepted: {}.", label, key, list));
  }
}

std::string read_required_nonempty_string(const ProcedureParams& args, std::string_view key,
                                          std::string_view procedure) {
  auto it = args.find(std::string(key));
  if (it == args.end())
    text_procedure_fail(fmt::format("CALL {}: missing parameter '{}'", procedure, key));
  const Value& v = it->second;
  // An explicit null is present in the map, so it fails here as a wrong type and not as a missing
  // parameter. Only the empty text is refused; a text of blanks passes.
  if (!v.is_string() || v.as_str().empty())
    text_procedure_fail(fmt::format("CALL {}: '{}' must be a non-empty string, got {}", procedure,
                                    key, v.type_name()));
  return std::string(v.as_str());
}

std::optional<std::string> read_optional_string(const ProcedureParams& args,
                                                std::string_view key, std::string_view procedure) {
  auto it = args.find(std::string(key));
  // Null and absent both give nullopt, but an empty string is returned as a value. In the listing
  // it therefore acts as a filter that matches only an empty name.
  if (it == args.end() || it->second.is_null()) return std::nullopt;
  if (!it->second.is_string())
    text_procedure_fail(fmt::format("CALL {}: '{}' must be a string, got {}", procedure, key,
                                    it->second.type_name()));
  return std::string(it->second.as_str());
}

std::optional<std::uint64_t> procedure_non_negative_int_arg(const ProcedureParams& args,
                                                            std::string_view key,
                                                            std::string_view procedure) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->second.is_null()) return std::nullopt;
  // The type test must come first, since as_int64 is read only once the value is known to be an
  // integer. Refusing negatives keeps the cast below from wrapping: -1 would become 2^64-1. Zero
  // is a valid value, distinct from the nullopt of an absent argument.
  if (!it->second.is_int64() || it->second.as_int64() < 0)
    text_procedure_fail(fmt::format("CALL {}: '{}' must be a non-negative integer", procedure, key));
  return static_cast<std::uint64_t>(it->second.as_int64());
}

// ---- the write procedures ------------------------------------------------------------------

bool is_text_index_write_procedure(std::string_view lowered) {
  for (std::string_view prefix : {kEdgeTextPrefix, kNodeTextPrefix}) {
    if (!lowered.starts_with(prefix)) continue;
    // The two prefixes exclude each other, so the first match decides. A name ending in "list"
    // matches a prefix yet gives false, which keeps the listings out of the write path.
    const std::string_view op = lowered.substr(prefix.size());
    return op == "build" || op == "refresh" || op == "drop";
  }
  return false;
}

// Expects a name that is_text_index_write_procedure accepts: the operation is cut out by prefix
// length alone, without testing that the node prefix is really there. Comparisons are exact, so
// the name must already be in lower case.
std::vector<ResultRow> execute_text_index_procedure(DirGraph& graph, std::string_view lowered,
                                                    const ProcedureParams& args,
                                                    const std::vector<YieldItem>& yield_items) {
  // The relationship prefix is tested first: it is not a prefix of the node one, but the order
  // is the dispatch's.
  const bool relationship = lowered.starts_with(kEdgeTextPrefix);
  const std::string_view op =
      lowered.substr(relationship ? kEdgeTextPrefix.size() : kNodeTextPrefix.size());
  const std::string label = fmt::format("CALL {}", lowered);
  // Keys are checked before values, so a misspelt 'text_colum' is reported as unknown and not as a
  // missing 'text_column'. Only build takes auto_refresh_limit; refresh and drop refuse it.
  if (op == "build") {
    check_unknown_procedure_keys(label, args, {"type", "text_column", "auto_refresh_limit"});
  } else {
    check_unknown_procedure_keys(label, args, {"type", "text_column"});
  }
  const std::string type = read_required_nonempty_string(args, "type", lowered);
  const std::string column = read_required_nonempty_string(args, "text_column", lowered);

  std::vector<std::pair<std::string_view, Value>> columns;
  if (op == "build") {
    const std::optional<std::uint64_t> limit =
        procedure_non_negative_int_arg(args, "auto_refresh_limit", lowered);
    // An absent limit is handed on as nullopt, not replaced by a number here. The outcome holds
    // either a status with the counts or a failure text, so status must be tested before its
    // fields are read.
    TextIndexBuildOutcome built = relationship
                                      ? build_relationship_text_index(graph, type, column, limit)
                                      : build_node_text_index(graph, type, column, limit);
    if (!built.status) text_procedure_fail(fmt::format("CALL {}: {}", lowered, built.failure));
    columns = {{"indexed", text_index_count(built.status->indexed)},
               {"skipped", text_index_count(built.status->skipped)},
               {"terms", text_index_count(built.status->terms)}};
  } else if (op == "refresh") {
    // A refresh of postings another version of the graph still holds works on a copy of its
    // own (text_index.h), so that version keeps its answers.
    const std::optional<std::uint64_t> refreshed =
        relationship ? refresh_relationship_text_index_by_key(graph, type, column)
                     : refresh_node_text_index_by_key(graph, type, column);
    // No value means there is no such index, which is an error; a refresh that found nothing to do
    // is a value of 0 and still gives a row. For type Doc and column body the message ends with a
    // ready call: CALL db.node_text_index.build({type: 'Doc', text_column: 'body'}). The doubled
    // braces are how fmt prints single ones.
    if (!refreshed) {
      text_procedure_fail(fmt::format(
          "CALL {}: no {} text index on '{}.{}'. Build one with CALL {}build({{type: '{}', "
          "text_column: '{}'}}).",
          lowered, relationship ? "relationship" : "node", type, column,
          relationship ? kEdgeTextPrefix : kNodeTextPrefix, type, column));
    }
    columns = {{"refreshed", text_index_count(*refreshed)}};
  } else if (op == "drop") {
    // Unlike refresh, a false result is no error here: it is returned as the row's value.
    const bool dropped = relationship ? drop_relationship_text_index(graph, type, column)
                                      : drop_text_index(graph, type, column);
    columns = {{"dropped", Value::boolean(dropped)}};
  } else {
    // Reached when a prefixed name carries another operation, such as "list"; that is a routing
    // mistake inside the engine and not the user's error.
    throw_internal(__FILE__, __LINE__,
                   fmt::format("non-text-index procedure routed here: {}", lowered));
  }
  return {answer_row_per_item(yield_items, columns)};
}

// ---- the listings --------------------------------------------------------------------------

std::vector<ResultRow> list_text_index_rows(const DirGraph& graph, std::string_view lowered,
                                            const ProcedureParams& args,
                                            const std::vector<YieldItem>& yield_items) {
  const bool relationship = lowered.starts_with(kEdgeTextPrefix);
  check_unknown_procedure_keys(fmt::format("CALL {}", lowered), args, {"type", "text_column"});
  const std::optional<std::string> type = read_optional_string(args, "type", lowered);
  const std::optional<std::string> column = read_optional_string(args, "text_column", lowered);
  std::vector<ResultRow> rows;
  for (const TextIndexEntry& e : relationship ? relationship_text_index_entries(graph)
                                              : node_text_index_entries(graph)) {
    // Both filters must hold when both are given, and each compares the whole name exactly. With
    // neither, every entry is listed.
    if (type && e.type != *type) continue;
    if (column && e.property != *column) continue;
    std::uint64_t documents = 0;
    std::uint64_t terms = 0;
    {
      // One shared lock covers both counts, so they describe the same state of the index. They are
      // copied out because the lock ends with this block, before the pending count is taken.
      std::shared_lock lock(e.index->lock());
      documents = e.index->index().document_count();
      terms = e.index->index().term_count();
    }
    // Taken once and used for two columns, so index_state and delta can't contradict each other: 0
    // gives "online", 3 gives "stale" with delta 3.
    const std::uint64_t delta = text_index_pending(*e.index, graph, relationship);
    const std::vector<std::pair<std::string_view, Value>> columns = {
        {"entity", Value::string(relationship ? "relationship" : "node")},
        {"type", Value::string(e.type)},
        {"text_column", Value::string(e.property)},
        {"documents", text_index_count(documents)},
        {"terms", text_index_count(terms)},
        {"skipped", text_index_count(e.index->skipped())},
        {"index_state", Value::string(delta == 0 ? "online" : "stale")},
        {"delta", text_index_count(delta)},
        {"auto_refresh_limit", text_index_count(e.index->delta().auto_refresh_limit())},
    };
    rows.push_back(answer_row_per_item(yield_items, columns));
  }
  return rows;
}

}  // namespace tovlex::cypher

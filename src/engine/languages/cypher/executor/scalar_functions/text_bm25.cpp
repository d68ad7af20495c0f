/*
 * Scores the node or relationship of one row against a query, using an inverted index.
 * call_text_bm25 resolves the first argument to a slot and a type, then either reuses the context
 * held by the executor or evaluates the other arguments and has a new one prepared. Both paths end
 * in score_text_bm25, which finds the index again and reads it under its shared lock. The
 * executor's bm25_cell_mu guards only the pointer to the context, which is constant once shared.
 * Neither lock is held while the other is taken.
 */
#include "engine/languages/cypher/executor/scalar_functions/text_bm25.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/refresh_advice.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kBm25Arity = "text_bm25() requires 3 arguments: (node, property, query_text)";

// What the first argument stands for. A default-built value is the Null subject, for which the
// call returns Null. The slot is a node or an edge number depending on kind, and type is the node
// type or connection type that selects the index.
struct Bm25Subject {
  enum class Kind : std::uint8_t { Null, Node, Relationship };
  Kind kind = Kind::Null;
  std::uint32_t slot = 0;
  std::string type;
};

// The pin is held until the return, so the type is looked up and resolved under it. A node for
// which the backend gives no type becomes the Null subject.
Bm25Subject bm25_node_subject(const DirGraph& graph, std::uint32_t node) {
  PinGuard pin = graph.backend.pin_reads();
  const std::optional<InternedKey> key = graph.backend.node_type_of(node);
  if (!key) return {};
  return Bm25Subject{Bm25Subject::Kind::Node, node, graph.interner.resolve(*key)};
}

// The caller passes in the result of its incarnation check. When that is false the edge number is
// not looked up at all, so the binding cannot be scored as whatever now has that number.
Bm25Subject bm25_edge_subject(const DirGraph& graph, bool current, std::uint32_t edge) {
  if (!current) return {};
  PinGuard pin = graph.backend.pin_reads();
  if (!graph.backend.edge_endpoints(edge)) return {};
  // This is a raw pointer from the backend, used only while the pin above is held.
  const EdgeData* record = graph.backend.edge_record(edge);
  if (record == nullptr) return {};
  return Bm25Subject{Bm25Subject::Kind::Relationship, edge,
                     graph.interner.resolve(record->connection_type)};
}

// A plain variable is looked up in the bindings of the row first, which gives the slot without
// evaluating the argument. A variable bound to neither a node nor an edge, or any other
// expression, is evaluated and judged by the type of its value.
Bm25Subject resolve_bm25_subject(FunctionArgs& args, const CypherExecutor& exec) {
  const DirGraph& graph = exec.graph();
  const ResultRow* row = args.row();
  const Expression* first = args.expression(0);
  const auto* variable = first != nullptr ? first->as<Expression::Variable>() : nullptr;
  if (variable != nullptr && row != nullptr) {
    if (std::optional<std::uint32_t> node = row->node_binding(variable->name))
      return bm25_node_subject(graph, *node);
    if (const EdgeBinding* edge = row->edge_binding(variable->name))
      return bm25_edge_subject(
          graph, relationship_incarnation_is_current(exec.identity(), *edge), edge->edge);
  }
  const Value v = args.eval(0);
  // Only node variables are scored; node values and references give Null.
  if (v.is_null() || v.is_node_ref() || v.is_node()) return {};
  if (v.is_relationship()) {
    // Where the executor has an identity, a relationship value must carry an incarnation, or the
    // call fails. One that carries an outdated incarnation gives Null instead.
    const RelValue& rel = v.as_rel();
    if (exec.identity() != nullptr && !rel.incarnation)
      function_failure("relationship value was not bound by this statement");
    return bm25_edge_subject(graph, relationship_incarnation_is_current(exec.identity(), rel),
                             rel.id);
  }
  function_failure(fmt::format(
      "text_bm25(): first argument must be a node or a relationship, got {}", v.type_name()));
}

// A literal or a parameter has the same value for every row of an execution, which is what allows
// a context prepared for one row to serve the others.
bool constant_form(const FunctionArgs& args, std::size_t i) {
  const FunctionArgs::Form f = args.form(i);
  return f == FunctionArgs::Form::Literal || f == FunctionArgs::Form::Parameter;
}

// Freshness: the number of outstanding documents, refreshed within the limit, else a warning (a
// stale index is never an error). Every version of the graph has its own index record, whose
// postings a refresh copies first when another version still holds them (text_index.h), so a
// writable graph catches its index up whatever other versions are alive. The warning names what
// works on every road (Python, the command line, the MCP server): the refresh procedure.
void bring_text_index_current(const CypherExecutor& exec, TextIndex& index, bool relationship,
                              const std::string& type, const std::string& property) {
  const DirGraph& graph = exec.graph();
  const std::uint64_t unindexed = text_index_pending(index, graph, relationship);
  if (unindexed == 0) return;
  const std::uint64_t limit = index.delta().auto_refresh_limit();
  // The limit is inclusive: with a limit of 100, 100 outstanding documents are refreshed and 101
  // lead to the warning. A read-only graph gets the warning for any outstanding document.
  if (!exec.read_only_graph && unindexed <= limit) {
    if (relationship) {
      refresh_relationship_text_index(index, graph, type);
    } else {
      refresh_node_text_index(index, graph, type);
    }
    return;
  }
  const std::string_view prefix = relationship ? "db.relationship_text_index" : "db.node_text_index";
  const std::string call =
      fmt::format("{}.refresh({{type: '{}', text_column: '{}'}})", prefix, type, property);
  // After the warning the function returns normally, and the caller goes on to score with the
  // index as it stands.
  exec.add_warning(fmt::format(
      "{} '{}.{}' is stale: up to {} documents are unindexed, {} — a new {} scores null and a "
      "changed one scores its previously indexed text. {}{}.",
      relationship ? "relationship text index" : "text index", type, property, unindexed,
      exec.read_only_graph ? std::string("and this graph is read-only, so a query cannot catch it up")
                           : fmt::format("over its auto_refresh_limit of {}", limit),
      relationship ? "relationship" : "node", refresh_advice(exec, call),
      exec.read_only_graph && exec.writable_road.empty() ? " where the graph is open for writing"
                                                         : ""));
}

Bm25Context prepare_text_bm25(const CypherExecutor& exec, bool relationship,
                              const std::string& type, const std::string& property,
                              const std::optional<std::string>& query) {
  const DirGraph& graph = exec.graph();
  TextIndex* index = relationship ? find_relationship_text_index(graph, type, property)
                                  : find_node_text_index(graph, type, property);
  // A missing index is an error even when the query is Null, since the query is not looked at
  // until later.
  if (index == nullptr) {
    if (relationship) {
      function_failure(fmt::format(
          "text_bm25(): no text index on '{}.{}' (relationship). BM25 ranking is opt-in — build "
          "one with CALL db.relationship_text_index.build({{type: '{}', text_column: '{}'}}).",
          type, property, type, property));
    }
    function_failure(missing_node_text_index_message(exec, type, property));
  }
  // Has to run before the generation and terms are read below, because a refresh can change what
  // both are taken from.
  bring_text_index_current(exec, *index, relationship, type, property);
  Bm25Context ctx;
  ctx.relationship = relationship;
  ctx.type = type;
  ctx.property = property;
  ctx.query = query;
  // Generation and terms are read under one lock so that they describe the same state of the
  // index. Otherwise score_text_bm25 could find a matching generation beside terms from another
  // state.
  std::shared_lock lock(index->lock());
  ctx.generation = index->generation();
  if (query) ctx.terms = bm25_query_terms(index->index(), *query);
  return ctx;
}

Value score_text_bm25(const CypherExecutor& exec, const Bm25Context& ctx, std::uint32_t slot) {
  // A Null query gives Null before the index is looked up.
  if (!ctx.query) return Value::null();
  const DirGraph& graph = exec.graph();
  // The index is found again on each call by type and property, because the context keeps no
  // pointer to it.
  TextIndex* index = ctx.relationship ? find_relationship_text_index(graph, ctx.type, ctx.property)
                                      : find_node_text_index(graph, ctx.type, ctx.property);
  if (index == nullptr) function_failure(missing_node_text_index_message(exec, ctx.type, ctx.property));
  // Held until the return, so the document tests, the generation test and the score all see one
  // state of the index.
  std::shared_lock lock(index->lock());
  const InvertedIndex& inv = index->index();
  // An entity without an indexed document scores Null, which stays distinct from a score of 0.
  if (!inv.has_document(slot)) return Value::null();
  // A slot a new entity took since the index was built holds its predecessor's document: the
  // new one is not indexed yet and scores null until a refresh.
  if (index->delta().is_replaced(slot)) return Value::null();
  // The context may be shared and is constant here, so the new terms serve this call only and the
  // context keeps its old generation. Later rows prepare their terms again in the same way.
  if (index->generation() != ctx.generation) {
    // The index moved on since the terms were prepared: prepare them again for this row.
    return Value::float64(bm25_document_score(inv, slot, bm25_query_terms(inv, *ctx.query)));
  }
  return Value::float64(bm25_document_score(inv, slot, ctx.terms));
}

}  // namespace

std::string missing_node_text_index_message(const CypherExecutor& exec, std::string_view type,
                                            std::string_view property) {
  std::string message = fmt::format(
      "text_bm25(): no text index on '{}.{}'. BM25 ranking is opt-in — build one with "
      "build_text_index('{}', '{}'); every binding reaches it (the Python API's "
      "KnowledgeGraph.build_text_index, the native engine's build_node_text_index, and the C "
      "interface's session function tovlex_session_build_text_index).",
      type, property, type, property);
  // Collects the properties of the same type that do have an index, so that a mistyped property
  // name is easy to spot. Without any, the message ends after the advice on building one.
  std::vector<std::string> others;
  for (const auto& [key, index] : exec.graph().node_text_indexes)
    if (key.first == type) others.push_back(key.second);
  if (!others.empty())
    message = fmt::format("{} Indexed on '{}' today: {}.", message, type, fmt::join(others, ", "));
  return message;
}

// Leaves property_arg and query_arg empty, so a context made here can never pass the reuse test in
// call_text_bm25.
Bm25Context prepare_node_text_bm25(const CypherExecutor& exec, const std::string& type,
                                   const std::string& property,
                                   const std::optional<std::string>& query) {
  return prepare_text_bm25(exec, false, type, property, query);
}

Value call_text_bm25(FunctionArgs& args) {
  require_argument_count(args, 3, 3, std::string(kBm25Arity));
  const CypherExecutor* exec = args.executor();
  if (exec == nullptr) function_failure("text_bm25() needs a query context");
  // Resolved before the other arguments are evaluated: a Null subject returns Null even if the
  // property is not a string or no index exists.
  const Bm25Subject subject = resolve_bm25_subject(args, *exec);
  if (subject.kind == Bm25Subject::Kind::Null) return Value::null();
  const bool relationship = subject.kind == Bm25Subject::Kind::Relationship;

  const Expression* property_arg = args.expression(1);
  const Expression* query_arg = args.expression(2);
  const bool keyed = property_arg != nullptr && query_arg != nullptr && constant_form(args, 1) &&
                     constant_form(args, 2);
  if (keyed) {
    std::shared_ptr<const Bm25Context> cached;
    {
      // The lock covers only the copy of the shared pointer. That copy keeps the context alive, so
      // scoring runs without the lock.
      std::lock_guard lock(exec->bm25_cell_mu);
      cached = exec->bm25_cell;
    }
    // The property and query are compared as expressions, not as values, so a hit evaluates
    // neither. Kind and type are compared too, because one call can meet rows of several types,
    // each with its own index.
    if (cached && cached->relationship == relationship && cached->type == subject.type &&
        cached->property_arg && *cached->property_arg == *property_arg && cached->query_arg &&
        *cached->query_arg == *query_arg)
      return score_text_bm25(*exec, *cached, subject.slot);
  }

  const Value property = args.eval(1);
  // A Null property name is an error, unlike a Null query, which leaves query_text empty and
  // scores Null.
  if (!property.is_string())
    function_failure("text_bm25(): second argument must be a string property name");
  const Value query = args.eval(2);
  std::optional<std::string> query_text;
  if (query.is_string()) {
    query_text = std::string(query.as_str());
  } else if (!query.is_null()) {
    function_failure("text_bm25(): third argument must be a query string");
  }
  Bm25Context ctx = prepare_text_bm25(*exec, relationship, subject.type,
                                      std::string(property.as_str()), query_text);
  // With an argument that can change from row to row, the context serves this row alone and is
  // then dropped.
  if (!keyed) return score_text_bm25(*exec, ctx, subject.slot);
  ctx.property_arg = *property_arg;
  ctx.query_arg = *query_arg;
  auto shared = std::make_shared<const Bm25Context>(std::move(ctx));
  {
    std::lock_guard lock(exec->bm25_cell_mu);
    // The first context stored stays, and a thread that comes second leaves it in place. Rows of
    // another type or with other arguments therefore keep missing the cell and prepare their own
    // context each time.
    if (!exec->bm25_cell) exec->bm25_cell = shared;
  }
  // Scores with the context built here and not with the cell, which may hold one made for another
  // type or other arguments.
  return score_text_bm25(*exec, *shared, subject.slot);
}

}  // namespace tovlex::cypher

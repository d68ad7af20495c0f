/*
 * Evaluates the vector functions: dot, cosine and norm over plain lists, and embedding,
 * embedding_norm and vector_score over vectors stored for nodes and relationships. The entity
 * functions resolve their first argument to a live index and type name, then find the store under
 * that type and the given store name. A null or vanished entity, or one without a vector, gives
 * null, while a missing store is an error. For nodes, vector_score keeps its row-independent work
 * in a context, shared through the executor's cache when the arguments are constants. The prepare
 * functions do similar work ahead of time from argument values and return nothing instead of
 * failing.
 */
#include "engine/languages/cypher/executor/scalar_functions/vector_functions.h"
#include "engine/datatypes/format.h"

#include <array>
#include <memory>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/algorithms/vector/metrics.h"
#include "engine/util/utf8.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/constant_args.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// Also used as a test: vector_query_of() looks for it so that a message never gets the prefix
// twice.
constexpr std::string_view kScorePrefix = "vector_score(): ";
constexpr std::string_view kScoreArity =
    "vector_score() requires 3-5 arguments: (entity, property, query_vector [, metric] [, "
    "options])";
constexpr std::string_view kScoreSubject =
    "vector_score(): first argument must be a node or relationship variable";
constexpr std::string_view kNormSubject =
    "embedding_norm(): first argument must be a node or relationship variable";
constexpr std::string_view kEmbeddingSubject =
    "embedding(): first argument must be a node or a relationship";
// Name of the statement parameter that text_score_born() reads; it counts only when it holds a
// list, whose strings are store names.
constexpr std::string_view kTextScoreStores = "__ts_stores";

// substr() clamps the length, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.substr(0, prefix.size()) == prefix;
}
// The size test must come first: without it the unsigned subtraction would wrap for a string
// shorter than the suffix and substr() would throw.
bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- dot, cosine, norm ------------------------------------------------------------------------

// A vector argument: its items, or nothing for Null. A string holding a bracketed list is read as
// that list, since vectors often arrive as text columns.
std::optional<ValueList> vector_list_arg(FunctionArgs& args, std::size_t i, std::string_view fn,
                                         std::string_view ordinal) {
  const Value v = args.eval(i);
  if (v.is_null()) return std::nullopt;
  if (v.is_list()) return v.as_list();
  if (v.is_string()) {
    // Trimming serves the bracket test, so " [1, 2] " is accepted; the conversion gets the
    // original value. The size test keeps front() and back() from being called on an empty view.
    const std::string_view t = trim_unicode_white_space(v.as_str());
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return executor::value_as_list(v);
    function_failure(fmt::format(
        "{}(): {} argument must be a list of numbers, got a string that is not a bracketed list",
        fn, ordinal));
  }
  function_failure(fmt::format("{}(): {} argument must be a list of numbers, got {}", fn,
                               ordinal, v.type_name()));
}

// Integers are widened to double, which is exact only up to 2^53 in magnitude. The index in the
// failure message counts from 0.
double vector_element(const ValueList& list, std::size_t i, std::string_view fn,
                      std::string_view ordinal) {
  const Value& v = list[i];
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_float64()) return v.as_float64();
  function_failure(fmt::format("{}(): {} vector element {} must be a number, got {}", fn, ordinal,
                               i, v.type_name()));
}

// Serves both names: fn selects the result at the end and also appears in the error texts. A null
// vector gives null before lengths or elements are looked at.
Value dot_or_cosine(std::string_view fn, FunctionArgs& args) {
  require_argument_count(args, 2, 2, fmt::format("{}() requires 2 arguments: {}(a, b)", fn, fn));
  // Both are read before the null test, so a malformed second vector is reported even when the
  // first is null.
  const std::optional<ValueList> a = vector_list_arg(args, 0, fn, "first");
  const std::optional<ValueList> b = vector_list_arg(args, 1, fn, "second");
  if (!a || !b) return Value::null();
  if (a->size() != b->size()) {
    function_failure(fmt::format("{}(): vectors must have the same length, got {} and {}", fn,
                                 a->size(), b->size()));
  }
  double dot = 0.0;
  double sum_a = 0.0;
  double sum_b = 0.0;
  // Elements are checked as they are reached, so the lowest bad index is reported, and at the same
  // index the first vector goes before the second.
  for (std::size_t i = 0; i < a->size(); ++i) {
    const double x = vector_element(*a, i, fn, "first");
    const double y = vector_element(*b, i, fn, "second");
    dot += x * y;
    sum_a += x * x;
    sum_b += y * y;
  }
  // dot returns its sum as it is, infinity or NaN included; the checks for a zero product and a
  // finite result below apply to cosine alone. Two empty lists give 0 here and null for cosine.
  if (fn == "dot") return Value::float64(dot);
  // For [3, 4] and [4, 3] the dot product is 24 and both sums are 25, so the product is 625, its
  // root 25 and the cosine 0.96.
  const double product = sum_a * sum_b;
  // A vector of zeros has no direction, so the cosine is null and the division by zero is avoided.
  if (product == 0.0) return Value::null();
  const double c = dot / std::sqrt(product);
  return std::isfinite(c) ? Value::float64(c) : Value::null();
}

// The square root of the sum of squares: [3, 4] gives 5 and an empty list gives 0.
Value norm_fn(FunctionArgs& args) {
  require_argument_count(args, 1, 1, "norm() requires 1 argument: norm(a)");
  const std::optional<ValueList> a = vector_list_arg(args, 0, "norm", "first");
  if (!a) return Value::null();
  double sum = +0.0;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const double x = vector_element(*a, i, "norm", "first");
    sum += x * x;
  }
  return Value::float64(std::sqrt(sum));
}

// ---- the subject of embedding(), embedding_norm() and vector_score() ---------------------------

struct Subject {
  enum class Kind : std::uint8_t { Null, Node, Relationship };
  // A default Subject stands both for a null argument and for an entity that is gone; callers turn
  // either into a null result.
  Kind kind = Kind::Null;
  // A node or a relationship index, depending on kind; it has no meaning while kind is Null.
  std::uint32_t index = 0;
  std::string type;  // the live entity's type name
};

// What to say when the first argument is not an entity.
struct SubjectMessages {
  std::string_view path;   // a path variable
  std::string_view other;  // any other kind of value
  bool show_kind = false;  // append ", got {kind}"
  // When false, a node reference value ends in the "other" failure, as for vector_score(). A plain
  // variable bound to a node in the row is still accepted, because bindings are tried before the
  // value.
  bool accept_node_ref = true;
};

// The guard lives until the return, so the type lookup and the name lookup run under the same pin.
// The name is returned as an owned string and stays usable after the guard is gone.
std::optional<std::string> live_node_type(const DirGraph& graph, std::uint32_t node) {
  PinGuard pin = graph.backend.pin_reads();
  const std::optional<InternedKey> key = graph.backend.node_type_of(node);
  if (!key) return std::nullopt;
  return graph.interner.resolve(*key);
}

// An edge without endpoints counts as gone, and so does one without a record; both tests come
// before the connection type is read through the pointer.
std::optional<std::string> live_edge_type(const DirGraph& graph, std::uint32_t edge) {
  PinGuard pin = graph.backend.pin_reads();
  if (!graph.backend.edge_endpoints(edge)) return std::nullopt;
  const EdgeData* record = graph.backend.edge_record(edge);
  if (record == nullptr) return std::nullopt;
  return graph.interner.resolve(record->connection_type);
}

// A node with no type in the backend yields the empty subject, which makes the calling function
// return null and not fail.
Subject node_subject(const DirGraph& graph, std::uint32_t node) {
  std::optional<std::string> type = live_node_type(graph, node);
  if (!type) return {};
  return Subject{Subject::Kind::Node, node, std::move(*type)};
}

// A relationship counts only while it is the one the statement bound: a slot freed and reused
// since then holds a different relationship, which must not be scored in its place.
Subject relationship_subject(const DirGraph& graph, bool current, std::uint32_t edge) {
  if (!current) return {};
  std::optional<std::string> type = live_edge_type(graph, edge);
  if (!type) return {};
  return Subject{Subject::Kind::Relationship, edge, std::move(*type)};
}

// Returns null when there is no such expression or it is more than a bare variable. The pointer
// refers to the name inside the expression tree, so it must not outlive that tree.
const std::string* plain_variable_arg(const FunctionArgs& args, std::size_t i) {
  const Expression* e = args.expression(i);
  if (e == nullptr) return nullptr;
  const auto* v = e->as<Expression::Variable>();
  return v != nullptr ? &v->name : nullptr;
}

// Works in two stages. A bare variable is first looked up among the row's bindings, which gives
// the index without evaluating anything; if the name has no binding there, or the argument is
// another expression, the argument is evaluated and judged by the kind of its value.
Subject resolve_subject(FunctionArgs& args, const CypherExecutor& exec,
                        const SubjectMessages& messages) {
  const DirGraph& graph = exec.graph();
  const ResultRow* row = args.row();
  if (const std::string* name = plain_variable_arg(args, 0); name != nullptr && row != nullptr) {
    if (const EdgeBinding* edge = row->edge_binding(*name)) {
      return relationship_subject(
          graph, relationship_incarnation_is_current(exec.identity(), *edge), edge->edge);
    }
    // A path binding fails at once with the path message and never reaches the evaluation below.
    if (row->path_binding(*name) != nullptr) function_failure(std::string(messages.path));
    if (std::optional<std::uint32_t> node = row->node_binding(*name)) {
      return node_subject(graph, *node);
    }
  }
  const Value v = args.eval(0);
  if (v.is_null()) return {};
  if (v.is_node_ref() && messages.accept_node_ref) return node_subject(graph, v.as_node_ref());
  if (v.is_node()) {
    const NodeValue& node = v.as_node();
    // Only the first label is compared with the live type, and a node value with no labels cannot
    // be confirmed, so it resolves to the empty subject.
    Subject s = node_subject(graph, node.id);
    // A node value names its slot only while the slot still holds a node of the same type.
    if (s.kind == Subject::Kind::Null || node.labels.empty() || node.labels.front() != s.type) {
      return {};
    }
    return s;
  }
  if (v.is_relationship()) {
    const RelValue& rel = v.as_rel();
    const RelationshipIdentity* identity = exec.identity();
    // When the executor has an identity to check against, a relationship value with no incarnation
    // is an error. One that has an incarnation but is no longer current quietly becomes the empty
    // subject.
    if (identity != nullptr && !rel.incarnation) {
      function_failure("relationship value was not bound by this statement");
    }
    return relationship_subject(graph, relationship_incarnation_is_current(identity, rel), rel.id);
  }
  if (messages.show_kind) {
    function_failure(fmt::format("{}, got {}", messages.other, v.type_name()));
  }
  function_failure(std::string(messages.other));
}

// ---- stores -----------------------------------------------------------------------------------

const EmbeddingStoreMap& stores_of(const DirGraph& graph, Subject::Kind kind) {
  return kind == Subject::Kind::Relationship ? graph.edge_embeddings : graph.node_embeddings;
}

// The result is borrowed from the map's entry and must not be kept beyond it; null means that this
// type has no store of that name.
const EmbeddingStore* find_store(const EmbeddingStoreMap& stores, std::string_view type,
                                 std::string_view store) {
  const auto it = stores.find(EmbeddingRegistryKey{std::string(type), std::string(store)});
  return it == stores.end() ? nullptr : it->second.get();
}

std::string_view type_words(Subject::Kind kind) {
  return kind == Subject::Kind::Relationship ? "relationship type" : "node type";
}

// Whether `store` was named by a rewritten text_score() call of this statement.
bool text_score_born(const CypherExecutor& exec, std::string_view store) {
  const auto it = exec.params().find(std::string(kTextScoreStores));
  // With the parameter absent, or not a list, no store is taken to come from text_score() and the
  // error keeps its vector_score() wording.
  if (it == exec.params().end() || !it->second.is_list()) return false;
  for (const Value& v : it->second.as_list()) {
    if (v.is_string() && v.as_str() == store) return true;
  }
  return false;
}

// Builds the message and leaves the failing to the caller. The wording follows the function the
// user wrote: a store listed by text_score() is explained in terms of its text column, any other
// in terms of the store name.
std::string score_store_error(const CypherExecutor& exec, Subject::Kind kind,
                              std::string_view type, std::string_view store) {
  const EmbeddingStoreMap& stores = stores_of(exec.graph(), kind);
  const bool relationship = kind == Subject::Kind::Relationship;
  const char letter = relationship ? 'r' : 'n';
  if (text_score_born(exec, store)) {
    const std::string_view column = embedding_text_column(store);
    const std::string first =
        fmt::format("text_score(): no embedding for property '{}' on {} '{}'", column,
                    type_words(kind), type);
    // The caller passed the store's name where the text column belongs.
    if (ends_with(column, kEmbeddingStoreSuffix) && find_store(stores, type, column) != nullptr) {
      // The column is reduced once more here, because what was passed as a column is itself a
      // store name; the result is the text column to suggest.
      const std::string_view base = embedding_text_column(column);
      return fmt::format(
          "{}. {}", first,
          fmt::format("'{}' is the embedding store of '{}'. Did you mean '{}'? text_score({}, "
                      "'{}', <query text>) takes the text column.",
                      column, base, base, letter, base));
    }
    // The remedy differs by kind: nodes are embedded with embed_texts(), relationships with the
    // procedure call below.
    if (!relationship) {
      return fmt::format("{}. Embed it first with embed_texts('{}', '{}').", first, type, column);
    }
    // The doubled braces are fmt's escape for single ones in the output. The type is quoted as an
    // identifier in the pattern but inserted as it stands in the string argument.
    return fmt::format(
        "{}. Embed it first with MATCH ()-[r:{}]->() WITH collect(r) AS rs CALL "
        "db.relationship_embeddings.embed({{type: '{}', text_column: '{}', relationships: "
        "rs}}) YIELD embedded.",
        first, quote_identifier_for_pattern(type), type, column);
  }
  const std::string first =
      fmt::format("vector_score(): no embedding '{}' found for {} '{}'", store, type_words(kind),
                  type);
  // Tries the given name as if it were a text column: if the store derived from it exists for this
  // type, the message suggests that store, otherwise it ends after the first sentence.
  const std::string suggestion = embedding_store_name(store);
  if (find_store(stores, type, suggestion) != nullptr) {
    return fmt::format(
        "{}. Did you mean '{}'? vector_score() takes the embedding store name; text_score({}, "
        "'{}', <query text>) takes the text column.",
        first, suggestion, letter, store);
  }
  return first;
}

// ---- embedding(), embedding_norm() ------------------------------------------------------------

const CypherExecutor& require_executor(const FunctionArgs& args, std::string_view fn) {
  // The executor pointer may be null; failing here lets the callers work with a plain reference.
  const CypherExecutor* exec = args.executor();
  if (exec == nullptr) function_failure(fmt::format("{}() needs a graph to read from", fn));
  return *exec;
}

Value embedding_fn(FunctionArgs& args) {
  require_argument_count(
      args, 2, 2,
      "embedding() requires 2 arguments: (entity, store), e.g. embedding(n, 'summary_emb')");
  // The store name is checked before the entity is resolved, so a second argument that is not a
  // string fails even when the entity is null.
  const Value store = args.eval(1);
  if (!store.is_string()) {
    function_failure("embedding(): second argument must be a store name string");
  }
  const CypherExecutor& exec = require_executor(args, "embedding");
  const Subject subject = resolve_subject(
      args, exec, SubjectMessages{kEmbeddingSubject, kEmbeddingSubject, true, true});
  if (subject.kind == Subject::Kind::Null) return Value::null();
  const EmbeddingStoreMap& stores = stores_of(exec.graph(), subject.kind);
  // A view into the local store value, which therefore has to stay alive until the last use of
  // name.
  const std::string_view name = store.as_str();
  const EmbeddingStore* found = find_store(stores, subject.type, name);
  if (found == nullptr) {
    const std::string first = fmt::format("embedding(): no embedding '{}' found for {} '{}'",
                                          name, type_words(subject.kind), subject.type);
    const std::string suggestion = embedding_store_name(name);
    // The suffix test withholds the hint from a name that already looks like a store name.
    if (!ends_with(name, kEmbeddingStoreSuffix) &&
        find_store(stores, subject.type, suggestion) != nullptr) {
      function_failure(fmt::format(
          "{}. Did you mean '{}'? embedding() takes the embedding store name, as vector_score() "
          "does.",
          first, suggestion));
    }
    function_failure(first);
  }
  // Stores have their own slot numbers, so the entity index is translated first. An entity without
  // a slot has no vector here and gives null, unlike a missing store.
  const std::optional<std::uint64_t> slot = found->slot_of(subject.index);
  if (!slot) return Value::null();
  const std::span<const float> vector = found->slot_vector(*slot);
  ValueList out;
  out.reserve(vector.size());
  // Widening float to double is exact, so the list shows the stored value itself: a stored 0.1
  // comes back as about 0.100000001.
  for (const float x : vector) out.push_back(Value::float64(static_cast<double>(x)));
  return Value::list(std::move(out));
}

// Single precision, four partial sums, like the stored norms.
float stored_length(std::span<const float> v) noexcept {
  // Negative zero is the neutral element of floating-point addition, so a partial sum that
  // receives nothing does not alter the total.
  std::array<float, 4> acc = {-0.0F, -0.0F, -0.0F, -0.0F};
  // The largest multiple of four within the size: with 10 elements it is 8, and the last two are
  // added one by one after the partial sums are joined.
  const std::size_t whole = v.size() - v.size() % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) acc[l] += v[i + l] * v[i + l];
  }
  // The grouping is part of the result. Float addition is not associative, so another order could
  // change the last bits and part from the stored norms.
  float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (std::size_t i = whole; i < v.size(); ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

// ---- vector_score() -----------------------------------------------------------------------------

struct PreparedScore {
  std::vector<float> query;
  std::optional<tovlex::MetricKind> metric;  // none: the store's own
  bool exact = false;
};

// Accepts a list of numbers or a string literal of a vector and returns it in single precision.
// Finiteness is not tested here; both users of the result, read_finite_query() and
// prepare_store_vector_score(), do that on the narrowed values, which are the ones scored.
std::vector<float> vector_query_of(const Value& v) {
  if (v.is_string()) {
    try {
      return executor::parse_vector_literal(v.as_str());
    } catch (const EngineError& e) {
      const std::string& message = e.message();
      // A message that already carries the prefix is passed on unchanged; any other parse error
      // gets it, so that the user sees which function failed.
      if (starts_with(message, kScorePrefix)) throw;
      function_failure(std::string(kScorePrefix) + message);
    }
  }
  if (!v.is_list()) function_failure("vector_score(): query vector must be a list of numbers");
  std::vector<float> out;
  out.reserve(v.as_list().size());
  for (const Value& x : v.as_list()) {
    if (x.is_int64()) {
      out.push_back(static_cast<float>(x.as_int64()));
    } else if (x.is_float64()) {
      out.push_back(static_cast<float>(x.as_float64()));
    } else {
      function_failure(
          fmt::format("vector_score(): query vector elements must be numeric, got {}", debug_text(x)));
    }
  }
  return out;
}

std::vector<float> vector_query_arg(FunctionArgs& args) { return vector_query_of(args.eval(2)); }

// Returns an owned string because the evaluated value ends with this function.
std::string read_store_name(FunctionArgs& args) {
  const Value store = args.eval(1);
  if (!store.is_string()) {
    function_failure("vector_score(): second argument must be a string property name");
  }
  return std::string(store.as_str());
}

// The query is checked before any scoring, so a NaN or infinite coordinate is reported with its
// index, counted from 0, and cannot turn up later as an odd score.
std::vector<float> read_finite_query(FunctionArgs& args) {
  std::vector<float> query = vector_query_arg(args);
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      function_failure(fmt::format(
          "vector_score(): invalid query vector: vector coordinate {} must be finite (got {})", i,
          format_float32_shortest(query[i])));
    }
  }
  return query;
}

executor::VectorScoreOptions read_options(FunctionArgs& args) {
  std::vector<Value> trailing;
  // Collects what follows the query vector: nothing for a call with three arguments, up to two
  // values for one with five. Telling a metric from options is left to the parser.
  for (std::size_t i = 3; i < args.size(); ++i) trailing.push_back(args.eval(i));
  return executor::parse_vector_score_options(trailing);
}

tovlex::MetricKind metric_kind(executor::VectorMetric m) {
  switch (m) {
    case executor::VectorMetric::Cosine: return tovlex::MetricKind::Cosine;
    case executor::VectorMetric::DotProduct: return tovlex::MetricKind::DotProduct;
    case executor::VectorMetric::Euclidean: return tovlex::MetricKind::Euclidean;
    case executor::VectorMetric::Poincare: return tovlex::MetricKind::Poincare;
  }
  // Reached only by a value outside the listed enumerators; it gives the function a result on
  // every path.
  return tovlex::MetricKind::Cosine;
}

// The named metric, else the store's, else cosine.
tovlex::MetricKind resolve_metric(const executor::VectorScoreOptions& options,
                          const EmbeddingStore& store) {
  // A metric named in the call wins before the store's is looked at, so an unknown stored name
  // fails only those calls that rely on it.
  if (options.metric) return metric_kind(*options.metric);
  if (!store.metric()) return tovlex::MetricKind::Cosine;
  const std::optional<tovlex::MetricKind> kind = metric_kind_from_name(*store.metric());
  if (!kind) {
    function_failure(fmt::format("vector_score(): unknown stored metric '{}'", *store.metric()));
  }
  return *kind;
}

// The metric is given the query and a stored vector together, so their lengths must agree before
// any score is computed.
void check_dimension(const std::vector<float>& query, const EmbeddingStore& store) {
  if (query.size() != store.dimension()) {
    function_failure(
        fmt::format("vector_score(): query vector dimension {} does not match embedding "
                    "dimension {}",
                    query.size(), store.dimension()));
  }
}

Value score_of(const EmbeddingStore& store, std::uint32_t entity, const std::vector<float>& query,
               tovlex::MetricKind kind) {
  // Yields the vector and its norm as a pair, which saves computing the norm here. The metric
  // object is built only once a vector is known to exist.
  const auto stored = store.get_with_norm(entity);
  if (!stored) return Value::null();
  const VectorMetric metric(kind, query);
  return Value::float64(static_cast<double>(metric.score(query, stored->first, stored->second)));
}

// The cached context that serves this call on a node of `type`, or null.
const VectorScoreContext* vector_score_cache_lookup(const VectorScoreCache& cache,
                                                    FunctionArgs& args, std::string_view type) {
  // All cells are scanned, and an empty one is skipped, not taken as the end. A cell matches on
  // type and argument count first, then on each argument after the entity.
  for (std::size_t c = 0; c < VectorScoreCache::kCells; ++c) {
    const VectorScoreContext* cell = cache.cell(c);
    if (cell == nullptr || cell->type != type || cell->arg_count != args.size() || !cell->key)
      continue;
    bool same = true;
    for (std::size_t i = 1; same && i < args.size(); ++i) {
      const Expression* e = args.expression(i);
      // The key leaves out the entity, hence the shift by one: in a call with four arguments,
      // arguments 1 to 3 are compared with key entries 0 to 2. The comparison works on
      // expressions, so a hit evaluates none of these arguments.
      same = e != nullptr && executor::constant_matches((*cell->key)[i - 1], *e);
    }
    if (same) return cell;
  }
  return nullptr;
}

// The row-independent part of a call on a node of `type`; fails as the call would.
std::unique_ptr<VectorScoreContext> prepare_vector_score(FunctionArgs& args,
                                                         const CypherExecutor& exec,
                                                         std::string_view type) {
  auto ctx = std::make_unique<VectorScoreContext>();
  ctx->type = std::string(type);
  ctx->store = read_store_name(args);
  ctx->query = read_finite_query(args);
  const executor::VectorScoreOptions options = read_options(args);
  const EmbeddingStore* store = find_store(exec.graph().node_embeddings, type, ctx->store);
  if (store == nullptr) {
    function_failure(score_store_error(exec, Subject::Kind::Node, type, ctx->store));
  }
  ctx->kind = resolve_metric(options, *store);
  // Built from the query held in the context, so it has to come after that field is filled.
  ctx->metric.emplace(ctx->kind, ctx->query);
  ctx->exact = options.exact;
  ctx->metric_named = options.metric.has_value();
  ctx->arg_count = args.size();
  std::vector<executor::ConstValue> key;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Expression* e = args.expression(i);
    std::optional<executor::ConstValue> form =
        e == nullptr ? std::nullopt : executor::constant_value_of(*e);
    // One argument that is not a constant leaves the key unset. The context is then complete for
    // this row but must not serve another, where the argument may have a different value.
    if (!form) return ctx;
    key.push_back(std::move(*form));
  }
  // Set only when every argument after the entity has a constant form; its presence is what allows
  // the context into the cache.
  ctx->key = std::move(key);
  return ctx;
}

// Uses a cached context if one matches, else prepares its own. From there both cases run the same
// way: find the store, check the dimension, read the vector, score.
Value score_node(FunctionArgs& args, const CypherExecutor& exec, const Subject& subject) {
  const VectorScoreContext* ctx =
      vector_score_cache_lookup(exec.vector_score_cache, args, subject.type);
  std::unique_ptr<VectorScoreContext> own;
  if (ctx == nullptr) {
    own = prepare_vector_score(args, exec, subject.type);
    // An accepted offer moves ownership to the cache and leaves own empty. If there is no key, or
    // the cache is full, own still holds the context and keeps it alive until this function
    // returns.
    ctx = own->key ? exec.vector_score_cache.offer(own) : nullptr;
    if (ctx == nullptr) ctx = own.get();
  }
  // The store is looked up on every row: the context never holds on to the graph.
  const EmbeddingStore* store = find_store(exec.graph().node_embeddings, ctx->type, ctx->store);
  if (store == nullptr) {
    function_failure(score_store_error(exec, subject.kind, subject.type, ctx->store));
  }
  // Checked on each row because the store is freshly looked up, while the query may come from a
  // context prepared earlier.
  check_dimension(ctx->query, *store);
  const auto stored = store->get_with_norm(subject.index);
  if (!stored) return Value::null();
  return Value::float64(
      static_cast<double>(ctx->metric->score(ctx->query, stored->first, stored->second)));
}

// Relationships use no cached context, so all arguments are evaluated again for each row. The
// dimension is checked before the options are read, so a call wrong in both reports the dimension;
// for nodes a newly prepared context reports the options first.
Value score_relationship(FunctionArgs& args, const CypherExecutor& exec, const Subject& subject) {
  const std::string store_name = read_store_name(args);
  const std::vector<float> query = read_finite_query(args);
  const EmbeddingStore* store = find_store(exec.graph().edge_embeddings, subject.type, store_name);
  if (store == nullptr) {
    function_failure(score_store_error(exec, subject.kind, subject.type, store_name));
  }
  check_dimension(query, *store);
  const executor::VectorScoreOptions options = read_options(args);
  const tovlex::MetricKind kind = resolve_metric(options, *store);
  return score_of(*store, subject.index, query, kind);
}

Value score_fn(FunctionArgs& args) {
  require_argument_count(args, 3, 5, kScoreArity);
  const CypherExecutor& exec = require_executor(args, "vector_score");
  // The entity is resolved before the other arguments are evaluated, so a null or vanished entity
  // gives null even when the query vector is invalid.
  const Subject subject =
      resolve_subject(args, exec, SubjectMessages{kScoreSubject, kScoreSubject, false, false});
  switch (subject.kind) {
    case Subject::Kind::Null: return Value::null();
    case Subject::Kind::Node: return score_node(args, exec, subject);
    case Subject::Kind::Relationship: return score_relationship(args, exec, subject);
  }
  return Value::null();
}

}  // namespace

// The cells own their contexts: offer() takes each one out of its unique_ptr, and it is deleted
// here. Pointers handed out by offer() or found by the lookup are therefore borrowed and must not
// outlive the cache.
VectorScoreCache::~VectorScoreCache() {
  for (auto& cell : cells_) delete cell.load(std::memory_order_acquire);
}

// Puts the context into the first empty cell without a lock and returns the shared pointer, or
// returns null when every cell is taken. Equal contexts are not detected: two threads may store
// the same one in two cells, and the lookup returns the first match.
const VectorScoreContext* VectorScoreCache::offer(std::unique_ptr<VectorScoreContext>& context) {
  for (auto& cell : cells_) {
    // Reset for each cell, because a failed exchange overwrites it with the value it found.
    VectorScoreContext* expected = nullptr;
    if (cell.load(std::memory_order_acquire) != nullptr) continue;
    // The release half of the ordering publishes the filled context, so a thread that loads the
    // pointer with acquire sees its fields complete.
    if (cell.compare_exchange_strong(expected, context.get(), std::memory_order_acq_rel)) {
      // The unique_ptr gives up the context only after the exchange has succeeded; after a lost
      // race it still owns it and the loop tries the next cell.
      return context.release();
    }
  }
  return nullptr;
}

namespace {

// Prepares a score for many entities of one type from argument values. Here args starts at the
// store name, without the entity, so its 2 to 4 values match the 3 to 5 arguments of
// vector_score(). A wrong count, a non-finite query, a missing store or a dimension mismatch all
// give nothing.
std::optional<PreparedNodeVectorScore> prepare_store_vector_score(const EmbeddingStoreMap& stores,
                                                                  std::string_view type,
                                                                  std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 4 || !args[0].is_string()) return std::nullopt;
  try {
    std::vector<float> query = vector_query_of(args[1]);
    for (const float x : query) {
      if (!std::isfinite(x)) return std::nullopt;
    }
    const executor::VectorScoreOptions options = executor::parse_vector_score_options(args.subspan(2));
    const EmbeddingStore* store = find_store(stores, type, args[0].as_str());
    if (store == nullptr || query.size() != store->dimension()) return std::nullopt;
    const tovlex::MetricKind kind = resolve_metric(options, *store);
    // The store is kept as a plain pointer into the graph's map, so the prepared score must not
    // outlive that store.
    PreparedNodeVectorScore prepared{store, std::move(query), kind, std::nullopt, options.exact};
    // Built from the query inside the result, since the local one has just been moved from and no
    // longer holds the coordinates.
    prepared.metric.emplace(kind, prepared.query);
    return prepared;
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<PreparedNodeVectorScore> prepare_node_vector_score(const CypherExecutor& exec,
                                                                 std::string_view type,
                                                                 std::span<const Value> args) {
  return prepare_store_vector_score(exec.graph().node_embeddings, type, args);
}

// Returns the same type as the node version but with a store of relationship vectors, so the index
// later passed for scoring has to be a relationship's.
std::optional<PreparedNodeVectorScore> prepare_relationship_vector_score(
    const CypherExecutor& exec, std::string_view type, std::span<const Value> args) {
  return prepare_store_vector_score(exec.graph().edge_embeddings, type, args);
}

// Does no dimension check, as preparation has already compared the query with the store. An entity
// without a vector gives null.
Value prepared_node_vector_score(const PreparedNodeVectorScore& prepared, std::uint32_t node) {
  const auto stored = prepared.store->get_with_norm(node);
  if (!stored) return Value::null();
  return Value::float64(
      static_cast<double>(prepared.metric->score(prepared.query, stored->first, stored->second)));
}

// Takes a position in the store, not an entity index, and reads vector and norm directly, which
// saves the lookup by entity. The slot has to be one the store holds.
double prepared_slot_vector_score(const PreparedNodeVectorScore& prepared, std::uint64_t slot) {
  const EmbeddingStore& store = *prepared.store;
  // The norms may cover fewer slots than the store has, so the slot is tested against their count
  // before it is used as an index.
  if (slot >= store.norms().size()) {
    // No cached norm for this slot: the entity lookup computes it as every other read does.
    return prepared_node_vector_score(prepared, static_cast<std::uint32_t>(store.slot_to_node()[slot]))
        .as_float64();
  }
  return static_cast<double>(
      prepared.metric->score(prepared.query, store.slot_vector(slot), store.norms()[slot]));
}

std::string node_score_store_error(const CypherExecutor& exec, std::string_view type,
                                   std::string_view store) {
  return score_store_error(exec, Subject::Kind::Node, type, store);
}

std::string relationship_score_store_error(const CypherExecutor& exec, std::string_view type,
                                           std::string_view store) {
  return score_store_error(exec, Subject::Kind::Relationship, type, store);
}

Value call_vector_score(FunctionArgs& args) { return score_fn(args); }

Value call_embedding_norm(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "embedding_norm() requires 2 arguments: (entity, property)");
  // As in embedding(), the store name is checked before the entity, so a name that is not a string
  // fails even for a null entity.
  const Value store = args.eval(1);
  if (!store.is_string()) {
    function_failure("embedding_norm(): second argument must be a string property name");
  }
  const CypherExecutor& exec = require_executor(args, "embedding_norm");
  const Subject subject =
      resolve_subject(args, exec, SubjectMessages{kNormSubject, kNormSubject, false, true});
  if (subject.kind == Subject::Kind::Null) return Value::null();
  const EmbeddingStore* found =
      find_store(stores_of(exec.graph(), subject.kind), subject.type, store.as_str());
  if (found == nullptr) {
    function_failure(fmt::format("{}(): no embedding '{}' found for {} '{}'", "embedding_norm",
                                 store.as_str(), type_words(subject.kind), subject.type));
  }
  const std::optional<std::span<const float>> vector = found->get(subject.index);
  if (!vector) return Value::null();
  // The length is computed from the vector on each call, in single precision, and then widened; no
  // stored norm is read.
  return Value::float64(static_cast<double>(stored_length(*vector)));
}

// An empty optional means that the name is not one of these functions, which differs from a null
// Value, the result of a call that was handled. Names are compared exactly, so the caller must
// pass them in lower case.
std::optional<Value> call_vector_function(std::string_view name, FunctionArgs& args) {
  if (name == "dot" || name == "cosine") return dot_or_cosine(name, args);
  if (name == "norm") return norm_fn(args);
  return std::nullopt;
}

// Follows the same convention as call_vector_function(): no value for a foreign name, so a caller
// can go on to try other functions.
std::optional<Value> call_embedding_function(std::string_view name, FunctionArgs& args) {
  if (name != "embedding") return std::nullopt;
  return embedding_fn(args);
}

}  // namespace tovlex::cypher

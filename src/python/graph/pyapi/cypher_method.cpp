// KnowledgeGraph.cypher(): one Cypher statement against the handle's graph.
//
// Reads run on the handle's current graph object through a reference of their own, with the
// interpreter lock released and Ctrl-C wired to the engine's cancel flag; the handle is not
// borrowed meanwhile, so other threads may keep using it (a writer then copies the graph).
// Writes hold the handle exclusively, run on the writable graph and store their statistics on
// the handle once they committed. A write keeps the interpreter lock unless an embedding model
// is registered: the model is Python code that the engine calls while it plans the statement.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/parse_cache.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "engine/session/execute.h"
#include "engine/session/query_defaults.h"
#include "engine/session/query_text_embedding.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/statement_calls.h"
#include "python/interrupt_guard.h"
#include "python/query_params.h"
#include "python/results/result_frame.h"
#include "python/results/result_view.h"

namespace tovlex::py {

namespace {

using Clock = Deadline::Clock;

struct CypherArgs {
  // The text of the caller's str, which the call's arguments keep alive until it returns.
  std::string_view query;
  bool to_df = false;
  PyObject* params = nullptr;  // borrowed dict, or null
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_work_units;
  std::optional<std::uint64_t> row_limit;
  bool streaming = true;
  bool parallel = false;
  bool disable_optimizer = false;
  std::optional<std::vector<std::string>> disabled_passes;
  std::optional<std::vector<std::string>> write_scope;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
};

constexpr const char* kPositional[] = {"query"};
constexpr KeywordOnlyParam kKeywords[] = {
    {"to_df", false},          {"params", false},          {"timeout_ms", false},
    {"max_work_units", false}, {"row_limit", false},       {"streaming", false},
    {"parallel", false},       {"disable_optimizer", false}, {"disabled_passes", false},
    {"write_scope", false},    {"git_sha", false},         {"modified_by", false},
};
constexpr FunctionDescription kCypherDesc{"KnowledgeGraph", "cypher", kPositional, 0, 1, kKeywords};

CypherArgs convert_arguments(const FastArgs& call) {
  PyObject* argv[13] = {};
  extract_arguments(kCypherDesc, call, argv);
  CypherArgs a;
  a.query = arg_str_view(argv[0], "query");
  if (argv[1] != nullptr) a.to_df = arg_bool(argv[1], "to_df");
  if (!is_absent(argv[2])) a.params = arg_dict(argv[2], "params");
  a.timeout_ms = opt_u64(argv[3], "timeout_ms");
  a.max_work_units = opt_u64(argv[4], "max_work_units");
  a.row_limit = opt_u64(argv[5], "row_limit");
  if (argv[6] != nullptr) a.streaming = arg_bool(argv[6], "streaming");
  if (argv[7] != nullptr) a.parallel = arg_bool(argv[7], "parallel");
  if (argv[8] != nullptr) a.disable_optimizer = arg_bool(argv[8], "disable_optimizer");
  if (!is_absent(argv[9])) a.disabled_passes = arg_str_list(argv[9], "disabled_passes");
  if (!is_absent(argv[10])) a.write_scope = arg_str_list(argv[10], "write_scope");
  a.git_sha = opt_str(argv[11], "git_sha");
  a.modified_by = opt_str(argv[12], "modified_by");
  return a;
}

// Every pass when the optimizer is off, plus the named ones; an unknown name is the caller's
// mistake and raised as ValueError.
std::optional<cypher::NameSet> pass_set(const CypherArgs& a) {
  try {
    return cypher::disabled_pass_set(a.disable_optimizer, a.disabled_passes);
  } catch (const EngineError& e) {
    throw_value_error(e.message());
  }
}

// `elapsed_ms` replaces the time the engine measured from the same start, when given.
PyRef build_result(session::ExecuteOutcome&& outcome, const Arc<DirGraph>& graph, bool to_df,
                   std::optional<std::uint64_t> timeout_ms,
                   std::optional<std::uint64_t> elapsed_ms) {
  cypher::QueryResult& result = outcome.result;
  cypher::QueryDiagnostics& diag = result.ensure_diagnostics();
  diag.timeout_ms = timeout_ms;
  if (elapsed_ms) diag.elapsed_ms = *elapsed_ms;
  // Writes come here only after they committed, so a warning raised as an error never leaves
  // an applied but unrecorded write.
  announce_query_warnings(diag);
  if (outcome.explained) {
    return ResultView::into_py(ResultView::from_result_rows(std::move(result)));
  }
  if (outcome.csv_output) {
    materialise_lazy_rows(result, *graph);
    return make_str(cypher::result::render_csv(result));
  }
  ResultView view = ResultView::from_query_result(std::move(result), graph);
  if (to_df) return view_to_dataframe(view);
  return ResultView::into_py(std::move(view));
}

PyRef run_read(PyObject* self, const CypherArgs& a, session::ExecuteOptions& options,
               std::optional<std::uint64_t> timeout_ms) {
  Arc<DirGraph> graph;
  std::shared_ptr<EmbeddingModel> model;
  {
    SharedBorrow borrow(self, kSingleOwnerMessage);
    graph = handle_of(self).graph;
    options.read_only_graph = handle_of(self).read_only();
    if (options.read_only_graph) options.writable_road = kReadOnlyModeRefreshRoad;
    model = handle_of(self).embedder;
  }
  options.embedder = session::query_text_embedder(std::move(model));
  options.cancel = query_interrupt_flag();
  // The outcome is kept outside the scope that gives the interpreter lock back: the thread ends
  // inside that scope's end when the interpreter shuts down meanwhile, and nothing may be half
  // returned then.
  session::ExecuteOutcome outcome;
  {
    InterruptGuard interruptible;
    ReleasedForStatement unlocked;
    outcome = session::execute_read(*graph, a.query, options);
  }
  // The engine measured the elapsed time from the call's start, as a write's is below.
  return build_result(std::move(outcome), graph, a.to_df, timeout_ms, std::nullopt);
}

// Whether a write statement may remove nodes: only DELETE (DETACH DELETE, in FOREACH or a
// subquery too) and procedures do. Read off the text, so a word in a string or a comment only
// costs a note of the selection, never a missed removal.
bool may_remove_nodes(std::string_view query) {
  auto contains = [&](std::string_view word) {
    return std::search(query.begin(), query.end(), word.begin(), word.end(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != query.end();
  };
  return contains("delete") || contains("call");
}

PyRef run_write(PyObject* self, const CypherArgs& a, session::ExecuteOptions& options,
                std::optional<std::uint64_t> timeout_ms) {
  const Clock::time_point started = *options.started;
  {
    SharedBorrow borrow(self, kSingleOwnerMessage);
    if (handle_of(self).read_only()) throw EngineError::invalid_argument(kReadOnlyMessage);
  }
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle, may_remove_nodes(a.query));
  const std::shared_ptr<EmbeddingModel> model = handle.embedder;
  options.embedder = session::query_text_embedder(model);
  options.embedding_model = model;
  // The version moves once, when execute_mut commits: a failed statement is rolled back and
  // leaves it as it was, so a Transaction begun before it can still commit.
  DirGraph& graph = DirGraph::make_writable(handle.graph);
  options.git_sha = a.git_sha;
  options.modified_by = a.modified_by;
  // Ctrl-C does not stop a write: a half-applied statement is worse than a slow one.
  session::ExecuteOutcome outcome;
  if (model) {
    // The model takes the lock back for its own calls; the handle stays exclusively borrowed,
    // so other threads that reach it meanwhile are refused rather than blocked.
    ReleasedForStatement unlocked;
    outcome = session::execute_mut(graph, a.query, options);
  } else {
    outcome = session::execute_mut(graph, a.query, options);
  }
  // A failed statement threw above: nothing is logged, vacuumed or counted for it.
  if (!outcome.explained) commit_cypher_write(handle, outcome.result.stats);
  const std::uint64_t elapsed = session::whole_ms_between(started, Clock::now());
  return build_result(std::move(outcome), handle.graph, a.to_df, timeout_ms, elapsed);
}

}  // namespace

PyRef kg_cypher(PyObject* self, const FastArgs& call) {
  const CypherArgs a = convert_arguments(call);
  std::optional<cypher::NameSet> scope;
  if (a.write_scope) scope.emplace(a.write_scope->begin(), a.write_scope->end());

  query_defaults::QueryDefaults defaults;
  {
    SharedBorrow borrow(self, kSingleOwnerMessage);
    defaults = handle_of(self).defaults();
  }
  const query_defaults::ResolvedLimits limits =
      query_defaults::resolve_limits(defaults, a.timeout_ms, a.max_work_units, a.row_limit);
  const ParamMap params = a.params != nullptr ? query_params_from_dict(a.params) : ParamMap{};
  const std::optional<cypher::NameSet> passes = pass_set(a);

  const bool mutates = session::plan_mutates(*cypher::parse_cache_get_or_parse_shared(a.query));

  session::ExecuteOptions options;
  options.max_work_units = limits.max_work_units;
  options.row_limit = limits.row_limit;
  options.load_csv = session::LoadCsvAccess::unrestricted();
  options.deadline = limits.deadline;
  // One clock read serves the deadline, the statement's start and its elapsed time.
  options.started = limits.deadline.is_set() ? limits.deadline.start() : Clock::now();
  options.params = &params;
  options.disabled_passes = passes ? &*passes : nullptr;
  options.streaming = a.streaming;
  options.parallel = a.parallel;
  if (!mutates) return run_read(self, a, options, limits.timeout_ms);
  options.write_scope = scope ? &*scope : nullptr;
  return run_write(self, a, options, limits.timeout_ms);
}

}  // namespace tovlex::py

#include "python/graph/pyapi/statement_calls.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "engine/session/execute.h"
#include "engine/session/shared_session.h"
#include "engine/util/fork_safety.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/interrupt_guard.h"
#include "python/query_params.h"
#include "python/results/result_frame.h"
#include "python/results/result_view.h"

namespace tovlex::py {

namespace {

// Positional orders. Transaction.cypher takes `params` before `to_df`; the others the reverse.
constexpr const char* kReadOrder[] = {"query",          "to_df",    "params",   "timeout_ms",
                                      "max_work_units", "row_limit"};
constexpr const char* kExecuteOrder[] = {"query",       "to_df",     "params",
                                         "timeout_ms",  "max_work_units", "row_limit",
                                         "write_scope", "git_sha",   "modified_by"};
constexpr const char* kTransactionOrder[] = {"query",       "params",    "to_df",
                                             "timeout_ms",  "max_work_units", "row_limit",
                                             "write_scope", "git_sha",   "modified_by"};

constexpr FunctionDescription kSessionCypherDesc{"Session", "cypher", kReadOrder, 0, 1};
constexpr FunctionDescription kSessionExecuteDesc{"Session", "execute", kExecuteOrder, 0, 1};
constexpr FunctionDescription kTransactionCypherDesc{"Transaction", "cypher", kTransactionOrder, 0,
                                                     1};
constexpr FunctionDescription kFrozenCypherDesc{"FrozenGraph", "cypher", kReadOrder, 0, 1};

const FunctionDescription& description_of(StatementMethod method) {
  switch (method) {
    case StatementMethod::SessionCypher: return kSessionCypherDesc;
    case StatementMethod::SessionExecute: return kSessionExecuteDesc;
    case StatementMethod::TransactionCypher: return kTransactionCypherDesc;
    case StatementMethod::FrozenCypher: return kFrozenCypherDesc;
  }
  return kFrozenCypherDesc;
}

void read_to_df(PyObject* obj, StatementArgs& a) {
  if (obj != nullptr) a.to_df = arg_bool(obj, "to_df");
}

void read_params(PyObject* obj, StatementArgs& a) {
  if (!is_absent(obj)) a.params = arg_dict(obj, "params");
}

// The gate of ReleasedForStatement. Never destroyed: a call may still return while the process
// shuts down.
std::mutex* g_return_gate = new std::mutex();

// A fork copies the gate in whatever state it is in, and the gate is typically held by a caller
// waiting for the interpreter lock that the forking thread holds; that caller does not exist in
// the child, so the child starts with the gate free (and a fork never waits for it).
std::mutex& return_gate() {
  static const fork_safety::LifelongRegistration fork_renew{
      fork_safety::renew_in_child(*g_return_gate)};
  return *g_return_gate;
}

}  // namespace

StatementArgs read_statement_args(StatementMethod method, const FastArgs& call) {
  const FunctionDescription& desc = description_of(method);
  PyObject* argv[9] = {};
  extract_arguments(desc, call, argv);
  StatementArgs a;
  a.query = arg_str(argv[0], "query");
  if (method == StatementMethod::TransactionCypher) {
    read_params(argv[1], a);
    read_to_df(argv[2], a);
  } else {
    read_to_df(argv[1], a);
    read_params(argv[2], a);
  }
  a.timeout_ms = opt_u64(argv[3], "timeout_ms");
  a.max_work_units = opt_u64(argv[4], "max_work_units");
  a.row_limit = opt_u64(argv[5], "row_limit");
  if (desc.positional.size() > 6) {
    if (!is_absent(argv[6])) {
      std::vector<std::string> scope = arg_str_list(argv[6], "write_scope");
      a.write_scope.emplace(std::make_move_iterator(scope.begin()),
                            std::make_move_iterator(scope.end()));
    }
    a.git_sha = opt_str(argv[7], "git_sha");
    a.modified_by = opt_str(argv[8], "modified_by");
  }
  return a;
}

namespace {

// A statement's shape depends on its text and on the procedures installed (whether a CALL
// writes), and a workload repeats a handful of texts. Classifying means copying the parsed
// statement out of the parse cache, which is costly next to the rest of a short read and runs
// with the interpreter lock held, so each thread remembers the shapes it has met: a repeated
// statement is classified by one lookup, and threads never contend for the memo.
struct ShapeMemo {
  // The services the shapes were computed under; other services empty the memo.
  Arc<const cypher::PlanningServices> services;
  absl::flat_hash_map<std::string, StatementShape> shapes;
};

// Enough for the statements of any realistic loop; past it the memo starts over.
constexpr std::size_t kShapeMemoCapacity = 64;

thread_local ShapeMemo t_shape_memo;

StatementShape classify_statement(const std::string& query) {
  session::ClassifiedQuery parsed = session::parse_and_classify(query);
  StatementShape shape;
  shape.mutates = parsed.mutates;
  shape.explain = parsed.query.explain;
  shape.calls_embed = std::any_of(parsed.query.clauses.begin(), parsed.query.clauses.end(),
                                  [](const cypher::Clause& c) {
                                    return session::find_embed_procedures(c);
                                  });
  return shape;
}

}  // namespace

StatementShape statement_shape(const std::string& query) {
  ShapeMemo& memo = t_shape_memo;
  Arc<const cypher::PlanningServices> services = cypher::planning_services();
  if (memo.services.get() != services.get()) {
    memo.shapes.clear();
    memo.services = std::move(services);
  }
  if (auto found = memo.shapes.find(query); found != memo.shapes.end()) {
    return found->second;
  }
  // A syntax error leaves the call here and is never remembered.
  const StatementShape shape = classify_statement(query);
  if (memo.shapes.size() >= kShapeMemoCapacity) memo.shapes.clear();
  memo.shapes.emplace(query, shape);
  return shape;
}

ParamMap statement_params(const StatementArgs& args) {
  return args.params != nullptr ? query_params_from_dict(args.params) : ParamMap{};
}

session::ExecuteOptions statement_options(const StatementArgs& args,
                                          const query_defaults::ResolvedLimits& limits,
                                          const ParamMap& params,
                                          const session::QueryTextEmbedder& embedder,
                                          std::shared_ptr<EmbeddingModel> model) {
  session::ExecuteOptions options;
  options.max_work_units = limits.max_work_units;
  options.row_limit = limits.row_limit;
  options.deadline = limits.deadline;
  // In-process callers may read any local file with LOAD CSV.
  options.load_csv = session::LoadCsvAccess::unrestricted();
  options.params = &params;
  options.embedder = embedder;
  options.embedding_model = std::move(model);
  options.write_scope = args.write_scope ? &*args.write_scope : nullptr;
  options.git_sha = args.git_sha;
  options.modified_by = args.modified_by;
  return options;
}

void announce_query_warnings(const cypher::QueryDiagnostics& diag) {
  if (cypher::query_warning_policy() != cypher::QueryWarningPolicy::Pywarn) return;
  for (const std::string& text : diag.warnings) {
    const bool has_nul = text.find('\0') != std::string::npos;
    if (PyErr_WarnEx(PyExc_UserWarning, has_nul ? "" : text.c_str(), 1) < 0) throw_pending();
  }
}

void materialise_lazy_rows(cypher::QueryResult& result, const DirGraph& graph) {
  if (!result.lazy) return;
  result.rows = cypher::result_rows_slice(*result.lazy, graph, 0, result.lazy->rows.size());
  result.lazy.reset();
}

PyRef deliver_statement_result(session::ExecuteOutcome&& outcome, const DirGraph& graph,
                               bool to_df, bool explain_gives_view,
                               std::optional<std::uint64_t> timeout_ms) {
  cypher::QueryResult& result = outcome.result;
  cypher::QueryDiagnostics& diag = result.ensure_diagnostics();
  diag.timeout_ms = timeout_ms;
  announce_query_warnings(diag);
  materialise_lazy_rows(result, graph);
  if (explain_gives_view && outcome.explained) {
    return ResultView::into_py(ResultView::from_result_rows(std::move(result)));
  }
  if (outcome.csv_output) return make_str(cypher::result::render_csv(result));
  ResultView view = ResultView::from_result_rows(std::move(result));
  if (to_df) return view_to_dataframe(view);
  return ResultView::into_py(std::move(view));
}

ReleasedForStatement::ReleasedForStatement() noexcept : depth_(detail::t_gil_depth) {
  detail::t_gil_depth = 0;
  state_ = PyEval_SaveThread();
}

ReleasedForStatement::~ReleasedForStatement() noexcept(false) {
  {
    std::lock_guard<std::mutex> gate(return_gate());
    PyEval_RestoreThread(state_);
  }
  detail::t_gil_depth = depth_;
}

PyRef run_guarded_read(const Arc<DirGraph>& graph, const StatementArgs& args,
                       session::ExecuteOptions& options,
                       std::optional<std::uint64_t> timeout_ms) {
  options.cancel = query_interrupt_flag();
  session::ExecuteOutcome outcome;
  {
    InterruptGuard interruptible;
    ReleasedForStatement unlocked;
    outcome = session::execute_read(*graph, args.query, options);
  }
  return deliver_statement_result(std::move(outcome), *graph, args.to_df, false, timeout_ms);
}

PyRef run_guarded_session_read(const session::SharedSession& shared, const StatementArgs& args,
                               session::ExecuteOptions& options,
                               std::optional<std::uint64_t> timeout_ms) {
  options.cancel = query_interrupt_flag();
  Arc<DirGraph> graph;
  session::ExecuteOutcome outcome;
  {
    InterruptGuard interruptible;
    ReleasedForStatement unlocked;
    graph = shared.snapshot();
    outcome = session::execute_read(*graph, args.query, options);
  }
  return deliver_statement_result(std::move(outcome), *graph, args.to_df, false, timeout_ms);
}

PyRef sorted_type_names(const DirGraph& graph) {
  std::vector<std::string> names = node_type_names(graph);
  std::sort(names.begin(), names.end());
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(names[i]).release());
  }
  return list;
}

}  // namespace tovlex::py

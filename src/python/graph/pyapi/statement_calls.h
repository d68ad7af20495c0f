// The calling convention shared by Session.cypher, Session.execute, Transaction.cypher and
// FrozenGraph.cypher: how their arguments are read, how a call's limits come from the
// arguments and the defaults the handle captured, the options handed to the engine, and how an
// engine outcome becomes a Python object.
//
// Argument reading, parameter conversion, parsing and result delivery all run with the
// interpreter lock held; only the engine call itself may run without it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/graph/embeddings/embedding_model.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/param/json_params.h"
#include "engine/session/execute_options.h"
#include "engine/session/query_defaults.h"
#include "engine/util/arc.h"
#include "python/binding/args.h"
#include "python/binding/py_ref.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::session {
class SharedSession;
}

namespace tovlex::py {

// Which method is being called: it decides the parameter list and its positional order.
enum class StatementMethod : std::uint8_t {
  SessionCypher,
  SessionExecute,
  TransactionCypher,
  FrozenCypher,
};

struct StatementArgs {
  std::string query;
  bool to_df = false;
  PyObject* params = nullptr;  // borrowed dict, or null
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_work_units;
  std::optional<std::uint64_t> row_limit;
  // Only for the writing methods (Session.execute, Transaction.cypher).
  std::optional<cypher::NameSet> write_scope;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
};

// Reads the arguments in declared order; the first failure is raised naming its parameter.
StatementArgs read_statement_args(StatementMethod method, const FastArgs& call);

// What a handle copies from its KnowledgeGraph when it is made: the query defaults and the
// embedder binding. Later changes on the KnowledgeGraph don't reach it.
struct HandleCapture {
  query_defaults::QueryDefaults defaults;
  session::QueryTextEmbedder embedder;
  // The model behind `embedder`, for the KnowledgeGraph handles a Session's cursor() makes.
  std::shared_ptr<EmbeddingModel> model;
  // The KnowledgeGraph's read-only mode, shared (not copied): switching it on later still stops
  // writes through this handle. Null for handles not made from a KnowledgeGraph.
  std::shared_ptr<const std::atomic<bool>> read_only;

  bool read_only_now() const {
    return read_only != nullptr && read_only->load(std::memory_order_acquire);
  }
};

// The parsed statement as far as the handles need it.
struct StatementShape {
  bool mutates = false;
  bool explain = false;
  // Calls a procedure that embeds stored texts through the embedder.
  bool calls_embed = false;
};

// Parses through the parse cache (a syntax error is raised as it is) and classifies. Each thread
// remembers the shapes of the texts it classified (for the procedures installed at the time),
// so a repeated statement is classified without parsing or copying anything.
StatementShape statement_shape(const std::string& query);

// The parameter map of the call (None and an absent dict give an empty one).
ParamMap statement_params(const StatementArgs& args);

// The options of one statement. `params` and `args` must outlive the engine call (the options
// point into them). The cancel flag is left for the caller to set.
session::ExecuteOptions statement_options(const StatementArgs& args,
                                          const query_defaults::ResolvedLimits& limits,
                                          const ParamMap& params,
                                          const session::QueryTextEmbedder& embedder,
                                          std::shared_ptr<EmbeddingModel> model = nullptr);

// Under the 'pywarn' policy every warning becomes a UserWarning, in order; a warnings filter
// that turns one into an error ends the call with it.
void announce_query_warnings(const cypher::QueryDiagnostics& diag);

// Projects deferred rows (left by the engine for the caller to read later) into the result's
// own rows, against the graph they were computed on.
void materialise_lazy_rows(cypher::QueryResult& result, const DirGraph& graph);

// The Python object of a finished statement: warnings first, then the CSV text of a FORMAT CSV
// statement, else a DataFrame when `to_df`, else a ResultView. With `explain_gives_view` an
// EXPLAIN answer is always a ResultView. The diagnostics report `timeout_ms`, the call's
// resolved timeout.
PyRef deliver_statement_result(session::ExecuteOutcome&& outcome, const DirGraph& graph,
                               bool to_df, bool explain_gives_view,
                               std::optional<std::uint64_t> timeout_ms);

// The interpreter lock released around a statement, as AllowThreads, except that taking the
// lock back goes through a process-wide gate: at most one returning statement call at a time
// waits on the interpreter's own lock, and the others queue at the gate in arrival order. Many
// readers of a short statement otherwise all queue on the interpreter's lock at once, and its
// hand-over (a condition variable with timed waits) degrades with every waiter: the thread
// releasing the lock stalls in the hand-over while the others wait for its mutex, readers spend
// more time handing the lock round than running statements, and a writer among them is starved.
// The gate is held only while this thread does not hold the interpreter lock and is let go as
// soon as it has it, so it never waits for anything held by a thread running Python code.
// Python objects must not be touched inside the scope.
class ReleasedForStatement {
 public:
  ReleasedForStatement() noexcept;
  // Lets through the unwind that ends the thread when the interpreter shuts down.
  ~ReleasedForStatement() noexcept(false);
  ReleasedForStatement(const ReleasedForStatement&) = delete;
  ReleasedForStatement& operator=(const ReleasedForStatement&) = delete;

 private:
  PyThreadState* state_;
  int depth_;
};

// The read path of FrozenGraph.cypher and Session.cypher: enters the interrupt guard, runs the
// statement on `graph` with the interpreter lock released and the query interrupt flag as cancel
// flag, then delivers the result.
PyRef run_guarded_read(const Arc<DirGraph>& graph, const StatementArgs& args,
                       session::ExecuteOptions& options,
                       std::optional<std::uint64_t> timeout_ms);

// The read path of Session.cypher: as run_guarded_read, on the session's current graph. The
// snapshot is taken inside the same section without the interpreter lock as the statement, so a
// call hands the interpreter lock over once.
PyRef run_guarded_session_read(const session::SharedSession& shared, const StatementArgs& args,
                               session::ExecuteOptions& options,
                               std::optional<std::uint64_t> timeout_ms);

// Python conversions used by the handles' informational methods.
PyRef sorted_type_names(const DirGraph& graph);

}  // namespace tovlex::py

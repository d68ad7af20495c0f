#include "engine/session/execute.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/expression/bound_values.h"
#include "engine/languages/cypher/executor/load_csv/load_csv_pipeline.h"
#include "engine/languages/cypher/executor/pipeline/pipeline_driver.h"
#include "engine/languages/cypher/executor/pipeline/result_table.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/languages/cypher/executor/write/write_context.h"
#include "engine/languages/cypher/executor/write/write_driver.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/parse_cache.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/session/classify_error.h"
#include "engine/session/rollback_guard.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::session {

const ParamMap& ExecuteOptions::param_map() const {
  static const ParamMap kEmpty;
  return params != nullptr ? *params : kEmpty;
}

namespace {

using cypher::Clause;
using cypher::CypherQuery;
using cypher::PreparedQuery;
using cypher::QueryResult;

// ---- statement walks ------------------------------------------------------------------------

void classify_statement(const CypherQuery& query, QueryClassification& out) {
  out.explain = out.explain || query.explain;
  out.profile = out.profile || query.profile;
  out.csv_output = out.csv_output || query.output_format == cypher::OutputFormat::Csv;
  for (const Clause& clause : query.clauses) {
    if (clause.is<Clause::LoadCsv>()) out.has_load_csv = true;
    if (const auto* limit = clause.as<Clause::Limit>()) {
      if (const auto* lit = limit->clause.count.as<cypher::Expression::Literal>()) {
        if (lit->value.is_int64()) out.literal_limits.push_back(lit->value.as_int64());
      }
    }
    if (const auto* u = clause.as<Clause::Union>()) classify_statement(*u->clause.query, out);
    if (const auto* sub = clause.as<Clause::CallSubquery>()) classify_statement(*sub->body, out);
  }
}

bool statement_calls_embed(const CypherQuery& query) {
  return std::any_of(query.clauses.begin(), query.clauses.end(),
                     [](const Clause& c) { return find_embed_procedures(c); });
}

// ---- options into the planner and the executor ----------------------------------------------

cypher::PlanOptions plan_options(const ExecuteOptions& options) {
  cypher::PlanOptions out;
  // The run reads the caller's parameters (run_params): planning borrows them, uncopied.
  out.borrowed_params = &options.param_map();
  if (options.disabled_passes != nullptr) out.disabled_passes = *options.disabled_passes;
  out.value_codecs = options.value_codecs;
  out.streaming = options.streaming;
  out.work_budget = options.max_work_units.has_value();
  out.embed_query_texts = options.embedder;
  out.limits = cypher::PlanningLimits{options.deadline, options.cancel_flag()};
  return out;
}

PreparedQuery prepare(const DirGraph& graph, std::string_view query,
                      const ExecuteOptions& options) {
  // The engine binds embedded query texts under "__ts_"-prefixed names; a caller's parameter of
  // that form would be overwritten or would pose as one of them.
  constexpr std::string_view kReservedParamPrefix = "__ts_";
  for (const auto& [name, value] : options.param_map()) {
    if (std::string_view(name).substr(0, kReservedParamPrefix.size()) == kReservedParamPrefix) {
      throw EngineError::cypher_execution(fmt::format(
          "Parameter '${}' uses the reserved prefix '__ts_', under which the engine binds embedded "
          "query texts. Rename the parameter.",
          name));
    }
  }
  DirGraphPlanningView view(graph);
  return cypher::plan_cache_get_or_plan(view, query, plan_options(options));
}

// The deadline as the run sees it: the caller's, measured from the statement's start (when its
// limits were read), so that a timeout reports the limit as given and the time since then.
Deadline run_deadline(const ExecuteOptions& options, Clock::time_point /*start*/) {
  return options.deadline;
}

Clock::time_point statement_start(const ExecuteOptions& options) {
  return options.started ? *options.started : Clock::now();
}

// A plan bound on a cache hit carries no parameters of its own; the caller's are the ones then.
const ParamMap& run_params(const PreparedQuery& prepared, const ExecuteOptions& options) {
  return prepared.params.empty() ? options.param_map() : prepared.params;
}

ExecuteOutcome explain(const DirGraph& graph, const PreparedQuery& prepared,
                       const ExecuteOptions& options, Clock::time_point start, bool mutated) {
  DirGraphExplainView view(graph);
  ExecuteOutcome out;
  out.result = cypher::executor::explain_plan_rows(*prepared.plan, view);
  finish_diagnostics(out.result, prepared.warnings.get(), start, options.deadline);
  out.mutated = mutated;
  out.csv_output = prepared.plan->output_format == cypher::OutputFormat::Csv;
  out.explained = true;
  return out;
}

void finish_rows(const DirGraph& graph, const PreparedQuery& prepared, QueryResult& result) {
  apply_result_codecs(prepared.result_codecs, result.rows);
  rebind_result_rows(graph, result.rows);
}

ExecuteOutcome run_read(const DirGraph& graph, const PreparedQuery& prepared,
                        const ExecuteOptions& options, Clock::time_point start) {
  cypher::CypherExecutor exec(graph, run_params(prepared, options), run_deadline(options, start));
  // The executor starts with a budget of its own, shared with nothing yet: it takes the limit.
  exec.budget->max_work_units = options.max_work_units;
  exec.row_limit = options.row_limit;
  exec.cancel = options.cancel;
  exec.streaming = options.streaming;
  exec.parallel = options.parallel;
  exec.read_only_graph = options.read_only_graph;
  exec.writable_road = options.writable_road;
  exec.load_csv = options.load_csv;

  // The run's own choices judge conditions against the values of the graph it reads; the plan
  // was made for this graph in this state (plans are cached by the graph's version).
  const DirGraphPlanningView view(graph);
  const cypher::FallibilityScope fallibility(&view, *prepared.plan,
                                             cypher::FallibilityScope::Read::OnFirstRange);
  ExecuteOutcome out;
  try {
    out.result = cypher::execute_parsed_query(exec, *prepared.plan);
  } catch (const EngineError& failure) {
    throw classify_query_failure(options, start, failure);
  }
  exec.drain_notes_into_result(out.result);
  finish_rows(graph, prepared, out.result);
  finish_diagnostics(out.result, prepared.warnings.get(), start, options.deadline);
  out.csv_output = prepared.plan->output_format == cypher::OutputFormat::Csv;
  return out;
}

// ---- the write path -------------------------------------------------------------------------

// Puts the statement's provenance on the graph for the write clauses to stamp, and the previous
// texts back when the statement ends, however it ends.
class ProvenanceScope {
 public:
  ProvenanceScope(DirGraph& graph, const ExecuteOptions& options)
      : graph_(graph),
        git_sha_(std::exchange(graph.git_sha, options.git_sha)),
        modified_by_(std::exchange(graph.modified_by, options.modified_by)) {}
  ~ProvenanceScope() {
    graph_.git_sha = std::move(git_sha_);
    graph_.modified_by = std::move(modified_by_);
  }
  ProvenanceScope(const ProvenanceScope&) = delete;
  ProvenanceScope& operator=(const ProvenanceScope&) = delete;

 private:
  DirGraph& graph_;
  std::optional<std::string> git_sha_;
  std::optional<std::string> modified_by_;
};

bool is_write_clause(const Clause& c) {
  return c.is<Clause::Create>() || c.is<Clause::Set>() || c.is<Clause::Delete>() ||
         c.is<Clause::Remove>() || c.is<Clause::Merge>() || c.is<Clause::Foreach>();
}

// Whether the finishing step may read the driver's rows: the statement returns rows, or does
// not end in a write clause (its last projection's columns then become the table).
bool write_rows_are_finished(const CypherQuery& plan) {
  const bool has_return = std::any_of(plan.clauses.begin(), plan.clauses.end(),
                                      [](const Clause& c) { return c.is<Clause::Return>(); });
  const bool ends_in_write = !plan.clauses.empty() && is_write_clause(plan.clauses.back());
  return has_return || !ends_in_write;
}

// Turns the driver's final rows into the statement's table when the statement returns rows:
// cut to the row limit, projected into columns, every value fully resolved. Runs before the
// graph's version moves, so a deferred projection is computed here, against the rows' own graph.
void finish_write_rows(DirGraph& graph, const CypherQuery& plan, cypher::RowSet rows,
                       const ParamMap& params, const ExecuteOptions& options,
                       const cypher::WriteContext& ctx, QueryResult& result) {
  const bool has_return = std::any_of(plan.clauses.begin(), plan.clauses.end(),
                                      [](const Clause& c) { return c.is<Clause::Return>(); });
  const bool ends_in_write = !plan.clauses.empty() && is_write_clause(plan.clauses.back());
  const bool finish = has_return || (!ends_in_write && !rows.columns.empty());
  if (!finish) return;

  cypher::pipeline::RowLimitOutcome outcome = cypher::pipeline::RowLimitOutcome::none();
  if (options.row_limit) {
    const std::uint64_t total = rows.rows.size();
    if (total > *options.row_limit) {
      rows.rows.resize(static_cast<std::size_t>(*options.row_limit));
      outcome = cypher::pipeline::RowLimitOutcome::cut(*options.row_limit, total);
    } else {
      outcome = cypher::pipeline::RowLimitOutcome::kept(*options.row_limit);
    }
  }
  cypher::CypherExecutor exec(graph, params, ctx.limits.deadline);
  exec.cancel = ctx.limits.cancel;
  exec.budget = ctx.budget;
  exec.streaming = options.streaming;
  exec.parallel = options.parallel;
  QueryResult table = cypher::pipeline::build_result_table(exec, std::move(rows));
  if (table.lazy) {
    table.rows = cypher::result_rows_slice(*table.lazy, graph, 0, table.lazy->rows.size());
    table.lazy.reset();
  }
  // Nodes and relationships a statement collected or projected before changing them are
  // returned as they are now (relationships checked against the statement's identities); a
  // statement that only creates cannot have changed one after projecting it.
  exec.identities = ctx.identities;
  const bool changes_existing =
      std::any_of(plan.clauses.begin(), plan.clauses.end(), [](const Clause& c) {
        return c.is<Clause::Set>() || c.is<Clause::Delete>() || c.is<Clause::Remove>() ||
               c.is<Clause::Merge>() || c.is<Clause::Foreach>() || c.is<Clause::CallSubquery>();
      });
  for (std::vector<Value>& row : table.rows) {
    for (Value& cell : row) {
      if (changes_existing) cypher::refresh_graph_values(exec, cell);
      cypher::materialize_result_value(cell);
    }
  }
  result.columns = std::move(table.columns);
  result.rows = std::move(table.rows);
  cypher::pipeline::row_limit_warning(result, outcome);
}

// Runs the clauses of a write statement once over the graph and returns the finished table
// (columns and rows when the statement returns any, always the mutation statistics). This is the
// only place where the write path meets the write driver.
QueryResult run_write_clauses(DirGraph& graph, const PreparedQuery& prepared,
                              const ParamMap& params, const ExecuteOptions& options,
                              const Deadline& deadline) {
  const CypherQuery& plan = *prepared.plan;
  // The scope lives for this statement only; without one the clauses run unrestricted. The
  // declared constraints and the automatic id counter belong to the graph, so every statement
  // sees what earlier ones declared, and a failed statement's rollback restores them.
  cypher::WriteContext ctx;
  if (options.write_scope != nullptr)
    ctx.scope.emplace(options.write_scope->begin(), options.write_scope->end());
  ctx.params = &params;
  ctx.embedding_model = options.embedding_model;
  ctx.limits.deadline = deadline;
  ctx.limits.cancel = options.cancel;
  ctx.budget = std::make_shared<cypher::WorkBudget>(options.max_work_units);
  ctx.inherited.parallel = options.parallel;
  ctx.inherited.streaming = options.streaming;
  ctx.profile = plan.profile;
  ctx.keeps_no_change_log = options.keeps_no_change_log;

  QueryResult result;
  cypher::MutationStats stats;
  std::vector<cypher::ProfileRow> profile;
  // A leading LOAD CSV runs the rest of the statement once per batch of its rows, inside this
  // statement's guard: a failing batch undoes the earlier ones too.
  cypher::RowSet rows =
      !plan.clauses.empty() && plan.clauses.front().is<Clause::LoadCsv>()
          ? cypher::run_load_csv_batches(graph, plan.clauses, ctx, stats, profile,
                                         options.load_csv, write_rows_are_finished(plan))
          : cypher::execute_mutation(graph, plan.clauses, cypher::RowSet{}, ctx, stats, profile);
  finish_write_rows(graph, plan, std::move(rows), params, options, ctx, result);

  result.stats = stats;
  if (plan.profile) result.profile = std::move(profile);
  {
    std::lock_guard<std::mutex> lock(ctx.notes->mu);
    cypher::QueryDiagnostics& diag = result.ensure_diagnostics();
    diag.retrieval.insert(diag.retrieval.end(), ctx.notes->routes.begin(), ctx.notes->routes.end());
    diag.warnings.insert(diag.warnings.end(), ctx.notes->warnings.begin(),
                         ctx.notes->warnings.end());
  }
  return result;
}

ExecuteOutcome run_write(DirGraph& graph, const PreparedQuery& prepared,
                         const ExecuteOptions& options, Clock::time_point start) {
  // A typed error left over from an earlier statement must not be mistaken for this one's.
  graph.pending_constraint_violation.reset();
  // Indexes a deferred load left owed are built before the statement writes or changes them,
  // whichever way the caller made the graph writable; the saved copy below then holds them.
  ensure_deferred_indexes(graph);
  const Deadline deadline = run_deadline(options, start);
  // Every name the statement can write is interned up front: a collision fails it here, before
  // anything changes, and the saved copy below already knows every name.
  intern_write_names(graph, *prepared.plan);
  // The statement changes the values it reads: no condition is judged by them.
  const cypher::FallibilityScope fallibility(nullptr, *prepared.plan);
  WriteGuard guard = WriteGuard::begin(graph, *prepared.plan, options);
  ExecuteOutcome out;
  try {
    ProvenanceScope provenance(graph, options);
    out.result = run_write_clauses(graph, prepared, run_params(prepared, options), options,
                                   deadline);
  } catch (const EngineError& failure) {
    // Classified first: the typed error the clauses stashed lives on the graph being rolled back.
    EngineError classified = classify_write_failure(graph, options, start, failure);
    guard.rollback(graph);
    throw classified;
  } catch (...) {
    guard.rollback(graph);
    throw;
  }
  guard.commit(graph);
  // Plans are cached against the graph's version; a committed write moves it.
  graph.change_counter += 1;
  finish_rows(graph, prepared, out.result);
  finish_diagnostics(out.result, prepared.warnings.get(), start, options.deadline);
  out.mutated = true;
  out.csv_output = prepared.plan->output_format == cypher::OutputFormat::Csv;
  return out;
}

}  // namespace

// ---- entries --------------------------------------------------------------------------------

bool plan_mutates(const CypherQuery& plan) {
  return std::any_of(plan.clauses.begin(), plan.clauses.end(), cypher::statement_mutates);
}

ExecuteOutcome execute_read(const DirGraph& graph, std::string_view query,
                            const ExecuteOptions& options) {
  const Clock::time_point start = statement_start(options);
  PreparedQuery prepared = prepare(graph, query, options);
  const bool mutated = plan_mutates(*prepared.plan);
  if (mutated && !prepared.plan->explain) {
    throw EngineError::invalid_argument(std::string(kExecuteReadMutationText));
  }
  if (prepared.plan->explain) return explain(graph, prepared, options, start, mutated);
  return run_read(graph, prepared, options, start);
}

ExecuteOutcome execute_mut(DirGraph& graph, std::string_view query, const ExecuteOptions& options) {
  const Clock::time_point start = statement_start(options);
  PreparedQuery prepared = prepare(graph, query, options);
  const bool mutated = plan_mutates(*prepared.plan);
  if (prepared.plan->explain) return explain(graph, prepared, options, start, mutated);
  if (!mutated) return run_read(graph, prepared, options, start);
  return run_write(graph, prepared, options, start);
}

QueryClassification query_mutates_cached(std::string_view query) {
  const Arc<const CypherQuery> parsed = cypher::parse_cache_get_or_parse_shared(query);
  QueryClassification out;
  out.mutates = plan_mutates(*parsed);
  classify_statement(*parsed, out);
  return out;
}

ClassifiedQuery parse_and_classify(std::string_view query) {
  ClassifiedQuery out{cypher::parse_cache_get_or_parse(query), false};
  out.mutates = plan_mutates(out.query);
  return out;
}

bool find_embed_procedures(const Clause& clause) {
  if (const auto* call = clause.as<Clause::Call>()) {
    const std::string name = cypher::lowered_procedure_name(call->clause.procedure_name);
    return name == "db.node_embeddings.embed" || name == "db.relationship_embeddings.embed";
  }
  if (const auto* u = clause.as<Clause::Union>()) return statement_calls_embed(*u->clause.query);
  if (const auto* f = clause.as<Clause::Foreach>()) {
    return std::any_of(f->body.begin(), f->body.end(),
                       [](const Clause& c) { return find_embed_procedures(c); });
  }
  if (const auto* sub = clause.as<Clause::CallSubquery>()) return statement_calls_embed(*sub->body);
  return false;
}

bool statement_embeds_query_texts(const CypherQuery& parsed, const ParamMap& params) {
  // The collection rewrites what it checks, so it works on a copy of the clauses.
  std::vector<Clause> clauses = parsed.clauses;
  const cypher::EmbeddingCollection found = cypher::collect_query_embedding_texts(clauses, params);
  return found.error.has_value() || !found.texts.texts.empty();
}

// ---- finishing ------------------------------------------------------------------------------

std::optional<Value> apply_value_codec(const cypher::ValueCodec& codec, const Value& value) {
  switch (codec.kind) {
    case cypher::ValueCodec::Kind::Prefix:
      switch (codec.stored_type) {
        case cypher::ValueCodec::StoredType::Int:
          if (!value.is_int64() && !value.is_unique_id()) return std::nullopt;
          break;
        case cypher::ValueCodec::StoredType::Float:
          if (!value.is_float64()) return std::nullopt;
          break;
        case cypher::ValueCodec::StoredType::Str:
          if (!value.is_string()) return std::nullopt;
          return Value::string(codec.prefix + std::string(value.as_str()));
      }
      return Value::string(codec.prefix + value.to_display_string());
    case cypher::ValueCodec::Kind::Map:
      // The declaration is one to one, so the stored value names one text. Variants must match:
      // Int64 1 is not the Float64 1.0 a text was declared for.
      for (const auto& [text, stored] : codec.map) {
        if (stored == value) return Value::string(text);
      }
      return std::nullopt;
    case cypher::ValueCodec::Kind::Regex: {
      if (codec.encode_match.empty() || !value.is_string()) return std::nullopt;
      std::optional<std::string> out =
          cypher::regex_rewrite_full_match(codec.encode_match, codec.encode_replace, value.as_str());
      if (!out) return std::nullopt;
      return Value::string(*out);
    }
  }
  return std::nullopt;
}

void apply_result_codecs(const std::vector<std::optional<cypher::ValueCodec>>& codecs,
                         std::vector<std::vector<Value>>& rows) {
  if (std::none_of(codecs.begin(), codecs.end(), [](const auto& c) { return c.has_value(); })) {
    return;
  }
  // A map codec's stored value -> text, built once per column so that encoding a result costs one
  // hash lookup per cell rather than a scan of the declaration. Equality is the engine's: Int64 1
  // is not the Float64 1.0 a text was declared for.
  using ReverseTable = std::unordered_map<Value, std::string_view, ValueHashFx>;
  std::vector<std::optional<ReverseTable>> reverse(codecs.size());
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (!codecs[i] || codecs[i]->kind != cypher::ValueCodec::Kind::Map) continue;
    ReverseTable& table = reverse[i].emplace();
    table.reserve(codecs[i]->map.size());
    for (const auto& [text, stored] : codecs[i]->map) table.emplace(stored, text);
  }
  for (std::vector<Value>& row : rows) {
    const std::size_t n = std::min(row.size(), codecs.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!codecs[i]) continue;
      if (reverse[i]) {
        if (auto it = reverse[i]->find(row[i]); it != reverse[i]->end()) {
          row[i] = Value::string(std::string(it->second));
        }
        continue;
      }
      if (std::optional<Value> encoded = apply_value_codec(*codecs[i], row[i])) {
        row[i] = std::move(*encoded);
      }
    }
  }
}

void rebind_result_rows(const DirGraph& graph, std::vector<std::vector<Value>>& rows) {
  if (rows.empty()) return;
  // Disk records stay valid only while the pin lives; the in-memory backends ignore it.
  auto pin = graph.backend.pin_reads();
  for (std::vector<Value>& row : rows) {
    noderefs::NodeValueCache cache;
    for (Value& value : row) {
      if (std::optional<Value> fresh = noderefs::rebind_value(graph, value, cache)) {
        value = std::move(*fresh);
      }
    }
  }
}

std::uint64_t whole_ms_between(Clock::time_point from, Clock::time_point to) noexcept {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void finish_diagnostics(QueryResult& result, const cypher::PlanWarnings* plan_warnings,
                        Clock::time_point start, const Deadline& deadline) {
  cypher::QueryDiagnostics& diag = result.ensure_diagnostics();
  if (plan_warnings != nullptr && !plan_warnings->empty()) {
    diag.warnings.insert(diag.warnings.begin(), plan_warnings->begin(), plan_warnings->end());
  }
  diag.elapsed_ms = whole_ms_between(start, Clock::now());
  if (deadline.is_set()) {
    diag.timeout_ms = whole_ms_between(start, deadline.instant());
  } else {
    diag.timeout_ms.reset();
  }
}

EngineError classify_query_failure(const ExecuteOptions& options, Clock::time_point start,
                                   const EngineError& failure) {
  const Deadline deadline = run_deadline(options, start);
  switch (failure.kind()) {
    case ErrorKind::CypherExecution:
    case ErrorKind::CypherTimeout:
    case ErrorKind::Cancelled:
      return classify_execution_error(deadline, options.cancel_flag(), failure.message());
    default:
      break;
  }
  // A typed failure keeps its class unless the limits explain the stop.
  if (options.cancel && options.cancel->is_cancelled()) return EngineError::cancelled();
  if (deadline.expired()) {
    return EngineError::cypher_timeout(failure.message(), deadline.elapsed_ms(),
                                       deadline.limit_ms());
  }
  return failure;
}

EngineError classify_write_failure(DirGraph& graph, const ExecuteOptions& options,
                                   Clock::time_point start, const EngineError& failure) {
  if (options.cancel && options.cancel->is_cancelled()) {
    graph.pending_constraint_violation.reset();
    return EngineError::cancelled();
  }
  if (std::optional<EngineError> typed = graph.take_constraint_violation(failure.message())) {
    return std::move(*typed);
  }
  return classify_query_failure(options, start, failure);
}

}  // namespace tovlex::session

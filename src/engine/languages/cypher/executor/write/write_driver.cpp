/*
 * Runs the clauses of a write statement in order, feeding the rows each clause produces into the
 * next. execute_mutation drives the loop: it checks the limits, picks a shortcut or run_clause,
 * charges the budgets, and stamps relationship identities on the rows before the next clause sees
 * them. run_clause tries the update clauses first, then schema commands, subqueries and
 * state-changing procedures, and leaves the rest to the read pipeline. Clauses that need an
 * evaluator get a fresh executor from make_statement_executor, whose notes are merged back once it
 * succeeds. The notes, the budget, the identities and the mutation counters are shared through
 * WriteContext and MutationStats, so they add up across clauses.
 */
#include "engine/languages/cypher/executor/write/write_driver.h"

#include <functional>
#include <algorithm>
#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/pipeline/subqueries.h"
#include "engine/languages/cypher/executor/procedures/embedding_procedures.h"
#include "engine/languages/cypher/executor/procedures/relationship_embedding_procedures.h"
#include "engine/languages/cypher/executor/procedures/call_clause.h"
#include "engine/languages/cypher/executor/procedures/change_capture_procedures.h"
#include "engine/languages/cypher/executor/procedures/table_procedures.h"
#include "engine/languages/cypher/executor/procedures/text_index_procedures.h"
#include "engine/languages/cypher/executor/expression/evaluator.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "engine/languages/cypher/executor/write/create_clause.h"
#include "engine/languages/cypher/executor/write/delete_clause.h"
#include "engine/languages/cypher/executor/write/foreach_clause.h"
#include "engine/languages/cypher/executor/write/merge_clause.h"
#include "engine/languages/cypher/executor/write/remove_clause.h"
#include "engine/languages/cypher/executor/write/schema_ddl.h"
#include "engine/languages/cypher/executor/write/set_clause.h"
#include "engine/languages/cypher/executor/write/write_scope.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

namespace {

// Whether the first clause of a statement run as a whole gets one empty row to run on, so that
// CREATE ... or UNWIND ... runs once.
bool takes_seed_row(const Clause& c) {
  // MATCH is deliberately absent: it starts from an empty row set, and
  // where_folded_into_first_match relies on that to recognise the first MATCH. A clause kind added
  // here gets one extra empty row, but only as the first clause of a call without prior clauses.
  return c.is<Clause::Filter>() || c.is<Clause::With>() || c.is<Clause::Unwind>() ||
         c.is<Clause::Create>() || c.is<Clause::Merge>() || c.is<Clause::Foreach>() ||
         c.is<Clause::Call>() || c.is<Clause::CallSubquery>();
}

// Both kinds count, so a run of MATCH and OPTIONAL MATCH is skipped together when a batch has no
// rows left.
bool is_match(const Clause& c) { return c.is<Clause::Match>() || c.is<Clause::OptionalMatch>(); }

// The unthrottled check, for places reached once per clause or per procedure call; loops over many
// rows use periodic_deadline_check instead.
void check_limits(const WriteContext& ctx) {
  check_deadline_and_cancel(ctx.limits.deadline, ctx.limits.cancel_flag());
}

// A negative duration becomes 0, since the cast to unsigned would turn it into a huge number.
// Fractions of a microsecond are dropped.
std::uint64_t elapsed_us(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// CALL { ... }: the body runs once per row, seeing the variables the statement bound so far.
RowSet run_call_subquery(DirGraph& graph, std::span<const Clause> clauses, std::size_t index,
                         const Clause::CallSubquery& call, RowSet rows, WriteContext& ctx) {
  // The names visible to the body come from the clauses before this one. Both read and bound
  // variables are collected, because either kind shows that a name belongs to the outer statement.
  NameSet outer;
  const auto collect = [&](const Clause& c) {
    collect_clause_read_variables(c, outer);
    collect_clause_bound_variables(c, outer);
  };
  // In a LOAD CSV batch the row variable is bound by a clause that is not in `clauses`; without
  // this loop the body would not know that name as an outer one.
  for (const Clause& c : ctx.prior_clauses) collect(c);
  for (std::size_t i = 0; i < index; ++i) collect(clauses[i]);
  // The executor sees the graph as the earlier clauses left it, so it is built here and not kept
  // from one clause to the next.
  std::unique_ptr<CypherExecutor> exec = make_statement_executor(graph, ctx, /*with_deadline=*/true);
  RowSet out = pipeline::execute_call_subquery_rows(*exec, call.import, *call.body, std::move(rows), outer);
  merge_execution_notes(*ctx.notes, *exec);
  return out;
}

// A clause the read pipeline runs: a fresh executor for the clause, its notes merged after.
RowSet run_read_clause(DirGraph& graph, std::span<const Clause> clauses, std::size_t index,
                       RowSet rows, WriteContext& ctx) {
  std::unique_ptr<CypherExecutor> exec = make_statement_executor(graph, ctx, /*with_deadline=*/true);
  const Clause& clause = clauses[index];
  RowSet out;
  // RETURN is projected separately because a later ORDER BY may name variables that the projection
  // would otherwise drop. Those names are looked up in the clauses after `index` and passed along
  // as `carry`.
  if (const auto* ret = clause.as<Clause::Return>()) {
    const std::vector<std::string> carry = pipeline::order_by_variables_after(clauses, index);
    out = execute_projection(*exec, ret->clause, std::move(rows), &carry);
  } else {
    out = execute_clause(*exec, clause, std::move(rows));
  }
  merge_execution_notes(*ctx.notes, *exec);
  return out;
}

// A state-changing procedure, once per incoming row, each answer joined to its row. What the
// calls wrote of auto-timestamped types is stamped once, after the last row.
RowSet run_mutating_procedure_call(DirGraph& graph, const CallClause& call,
                                   const std::string& lowered,
                                   const std::vector<YieldItem>& items, RowSet rows,
                                   WriteContext& ctx, MutationStats& stats) {
  // The clash check must come first: once the yield columns are added, a yielded name could no
  // longer be told from a column that was already there. Both run before the loop, so the columns
  // are present even when no row comes in.
  check_yield_clash(rows, items);
  add_yield_columns(rows.columns, items);
  std::unique_ptr<CypherExecutor> exec = make_statement_executor(graph, ctx, /*with_deadline=*/true);
  const std::string join_label = fmt::format("CALL {} row join", lowered);
  // One run object serves all the rows, so the stamps gathered by each call pile up in
  // `run.stamps` until the loop ends.
  MutatingProcedureRun run{ctx, stats, {}};
  std::vector<ResultRow> joined;
  for (const ResultRow& row : rows.rows) {
    check_limits(ctx);
    // Arguments are evaluated again for each row, as they may refer to its variables.
    ProcedureParams params = evaluate_named_expressions(*exec, call.parameters, row);
    // A call that produces nothing drops its incoming row. With three incoming rows whose calls
    // produce 2, 0 and 1 rows, the result has three rows and the second incoming row is gone.
    std::vector<ResultRow> produced = execute_mutating_procedure(graph, lowered, params, items, run);
    if (std::optional<std::string> over = check_procedure_budget(*exec, lowered, produced.size()))
      throw EngineError::cypher_execution(std::move(*over));
    // Charged before the rows are joined, with the rows already held and those about to be added,
    // so the limit is tested before the joined set grows.
    if (ctx.budget) charge_row_budget(*ctx.budget, joined.size(), produced.size(), join_label);
    for (const ResultRow& p : produced) joined.push_back(merge_rows(row, p));
  }
  // Must stay after the loop: the stamps are only complete once the last row's call has returned.
  apply_freshness_stamps(graph, run.stamps);
  rows.rows = std::move(joined);
  return rows;
}

// The String texts of a type-naming argument (`type`, `types`); other kinds name nothing here
// and are refused by the procedure's own readers.
void collect_named_types(const ProcedureParams& args, std::vector<std::string>& out) {
  if (auto it = args.find("type"); it != args.end() && it->second.is_string())
    out.emplace_back(it->second.as_str());
  // Elements that are not strings are passed over here, so a list such as ['A', 3] yields just A
  // for the scope check.
  if (auto it = args.find("types"); it != args.end() && it->second.is_list()) {
    for (const Value& v : it->second.as_list())
      if (v.is_string()) out.emplace_back(v.as_str());
  }
}

// The statement's write scope over the types a state-changing procedure names: node forms must
// name allowed node types, relationship forms types with an endpoint type in the scope, and
// change capture, which covers the whole graph, never runs under a scope.
void check_procedure_write_scope(const DirGraph& graph, const WriteScope* scope,
                                 std::string_view name, const ProcedureParams& args) {
  // A null scope means unrestricted. An empty set is not null: it goes on to the checks below and
  // allows no type.
  if (scope == nullptr) return;
  if (name == "db.cdc.enable" || name == "db.cdc.disable") {
    throw EngineError::cypher_execution(fmt::format(
        "write scope violation: {} switches change capture for the whole graph and cannot "
        "run under a write scope ({})",
        name, write_scope_listing(**scope)));
  }
  // A call that names no type in `type` or `types` leaves this list empty and passes this check.
  std::vector<std::string> types;
  collect_named_types(args, types);
  // The prefix covers both the relationship text index and the relationship embedding procedures.
  // Every other name, including the `table.` ones, has its types checked as node types.
  const bool relationship_form = name.starts_with("db.relationship_");
  for (const std::string& type : types) {
    if (relationship_form) {
      check_relationship_type_write_scope(graph, scope, type);
    } else {
      write_scope_check(scope, type);
    }
  }
}

}  // namespace

// Expects a name already lowered, since the prefixes are compared case-sensitively. The scope
// check comes before any routing, so a refused call has changed nothing. `run` carries the
// context, the counters and the stamp list; the caller applies the stamps after its last call.
std::vector<ResultRow> execute_mutating_procedure(DirGraph& graph, std::string_view name,
                                                  const ProcedureParams& args,
                                                  const std::vector<YieldItem>& yield_items,
                                                  MutatingProcedureRun& run) {
  check_procedure_write_scope(graph, run.ctx.write_scope(), name, args);
  if (name.starts_with("table."))
    return execute_table_procedure(graph, name, args, yield_items, run.ctx, run.stats, run.stamps);
  // This route is handed no write scope, so the check at the top of the function is the one made
  // on its behalf.
  if (name.starts_with("db.relationship_text_index.") || name.starts_with("db.node_text_index."))
    return execute_text_index_procedure(graph, name, args, yield_items);
  if (name.starts_with("db.node_embeddings."))
    return execute_node_embedding_procedure(graph, name, args, yield_items, run.ctx.write_scope(),
                                            run.ctx.embedding_model.get());
  if (name.starts_with("db.relationship_embeddings.")) {
    return execute_relationship_embedding_procedure(graph, name, args, yield_items,
                                                    run.ctx.identities.get(),
                                                    run.ctx.write_scope(),
                                                    run.ctx.embedding_model.get(),
                                                    run.ctx.limits);
  }
  if (name == "db.cdc.disable" || name == "db.cdc.enable")
    return execute_change_capture_write(graph, name, args, yield_items,
                                        run.ctx.keeps_no_change_log);
  // Reached when the catalogue marks a procedure as mutating but no route above takes it. A new
  // mutating procedure needs both the catalogue entry and a route here.
  throw EngineError::cypher_execution(
      fmt::format("internal: '{}' is not a mutating CDC procedure but was routed as one", name));
}

// The one dispatch over the update clauses, shared by the driver and FOREACH bodies. The clauses
// that are not built yet are refused here, in one place.
std::optional<RowSet> run_update_clause(DirGraph& graph, const Clause& clause, RowSet& rows,
                                        WriteContext& ctx, MutationStats& stats, bool in_foreach) {
  // `rows` is consumed only by a branch that handles its clause. For other kinds the answer is
  // nullopt and `rows` is untouched, which lets run_clause go on using it. The explicit moves are
  // needed because `rows` is a reference, and returning it plainly would copy the row set.
  return std::visit(
      [&](const auto& c) -> std::optional<RowSet> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Clause::Create>) {
          return execute_create(graph, c.clause, std::move(rows), ctx, stats);
        } else if constexpr (std::is_same_v<C, Clause::Delete>) {
          // Relationship identities are read and advanced under their own lock.
          execute_delete(graph, c.clause, rows.rows, stats, ctx);
          // Inside FOREACH the next body clause must see this deletion, so it is settled at once.
          // At the top level this dispatch leaves DELETE unsettled, and the same holds for MERGE
          // below.
          if (in_foreach) settle_pending_writes(graph);
          return std::move(rows);
        } else if constexpr (std::is_same_v<C, Clause::Foreach>) {
          execute_foreach(graph, c, rows, ctx, stats);
          // Nested bodies settle their own writes; the outermost FOREACH settles once more.
          if (!in_foreach) settle_pending_writes(graph);
          return std::move(rows);
        } else if constexpr (std::is_same_v<C, Clause::Set>) {
          execute_set(graph, c.clause, rows.rows, ctx, stats);
          // SET and REMOVE settle in both positions, unlike DELETE and MERGE.
          settle_pending_writes(graph);
          return std::move(rows);
        } else if constexpr (std::is_same_v<C, Clause::Remove>) {
          execute_remove(graph, c.clause, rows.rows, ctx, stats);
          settle_pending_writes(graph);
          return std::move(rows);
        } else if constexpr (std::is_same_v<C, Clause::Merge>) {
          RowSet out = execute_merge(graph, c.clause, std::move(rows), ctx, stats);
          if (in_foreach) settle_pending_writes(graph);
          return out;
        } else {
          return std::nullopt;
        }
      },
      clause.kind);
}

namespace {

// The order of the tests matters. Update clauses go first and leave `rows` alone if they do not
// apply; a CALL is tested for a state-changing procedure before the read path gets it.
RowSet run_clause(DirGraph& graph, std::span<const Clause> clauses, std::size_t index, RowSet rows,
                  WriteContext& ctx, MutationStats& stats) {
  const Clause& clause = clauses[index];
  if (std::optional<RowSet> out = run_update_clause(graph, clause, rows, ctx, stats, false))
    return std::move(*out);
  if (const auto* schema = clause.as<Clause::Schema>()) {
    // A schema command neither reads nor changes the rows, so they pass on as they came.
    run_schema_write(graph, schema->command, ctx, stats);
    return rows;
  }
  if (const auto* sub = clause.as<Clause::CallSubquery>())
    return run_call_subquery(graph, clauses, index, *sub, std::move(rows), ctx);
  if (const auto* call = clause.as<Clause::Call>()) {
    // The name is lowered the way the read path and the mutation test lower it, so that a
    // "tovlex."-prefixed state-changing procedure is recognised here and not sent to the read
    // path, which would refuse it as a write.
    const std::string lowered = lowered_procedure_name(call->clause.procedure_name);
    const ProcedureInfo* row = find_procedure(lowered);
    // An unknown name and a read-only procedure both fall through to the read path, which handles
    // the call from there.
    if (row != nullptr && is_mutating_procedure(*row)) {
      // A misspelt YIELD column fails before anything runs.
      const std::vector<YieldItem> items =
          resolve_procedure_call(lowered, call->clause.procedure_name, call->clause.yield_items);
      return run_mutating_procedure_call(graph, call->clause, lowered, items, std::move(rows), ctx,
                                         stats);
    }
  }
  return run_read_clause(graph, clauses, index, std::move(rows), ctx);
}

}  // namespace

// ---- shared helpers of the write clauses --------------------------------------------------------

void periodic_deadline_check(const WriteLimits& limits, std::uint64_t counter) {
  // The mask keeps the low twelve bits, so 4095 returns at once and 8192 goes on to the check. A
  // loop must pass a count that rises by one; one that steps over the multiples of 4096 would miss
  // checks.
  if ((counter & 0xFFFu) != 0) return;
  check_deadline_and_cancel(limits.deadline, limits.cancel_flag());
}

const ParamMap& WriteContext::parameters() const {
  // The empty map is static because a reference to it is returned and may be used by an executor
  // long after this call.
  static const ParamMap kNone;
  return params ? *params : kNone;
}

std::unique_ptr<CypherExecutor> make_statement_executor(const DirGraph& graph,
                                                        const WriteContext& ctx,
                                                        bool with_deadline) {
  // Without a deadline the executor can still be stopped through the cancel flag, which is copied
  // in either case.
  auto exec = std::make_unique<CypherExecutor>(
      graph, ctx.parameters(), with_deadline ? ctx.limits.deadline : Deadline::none());
  exec->cancel = ctx.limits.cancel;
  // Replaced only when the context has a budget, so that the executor's own is not overwritten
  // with null. Sharing the pointer makes work done by separate executors count against one total.
  if (ctx.budget) exec->budget = ctx.budget;
  exec->identities = ctx.identities;
  exec->parallel = ctx.inherited.parallel;
  exec->streaming = ctx.inherited.streaming;
  return exec;
}

Value evaluate_write_expression(const CypherExecutor& exec, const Expression& expr,
                                const ResultRow& row) {
  // Literals and known parameters need no row and skip the evaluator, which matters when this runs
  // for every property of every row. A parameter that is not in the map falls through, so the
  // evaluator decides what a missing one means.
  if (const auto* lit = expr.as<Expression::Literal>()) return lit->value;
  if (const auto* param = expr.as<Expression::Parameter>()) {
    auto it = exec.params().find(param->name);
    if (it != exec.params().end()) return it->second;
  }
  return exec.evaluate_expression(expr, row);
}

// ---- the driver ---------------------------------------------------------------------------------

void merge_execution_notes(ExecutionNoteAccumulator& notes, CypherExecutor& exec) {
  // The notes are taken out of the executor before the lock is held, which keeps the lock to the
  // merging itself.
  std::optional<ExecutionNotes> taken;
  exec.take_execution_notes(taken);
  if (!taken) return;
  std::lock_guard<std::mutex> lock(notes.mu);
  for (RetrievalRoute& route : taken->retrieval) {
    // A linear search keeps the first-seen order that a set would lose. Each entry is moved only
    // if it is new.
    if (std::find(notes.routes.begin(), notes.routes.end(), route) == notes.routes.end())
      notes.routes.push_back(std::move(route));
  }
  for (std::string& warning : taken->warnings) {
    if (std::find(notes.warnings.begin(), notes.warnings.end(), warning) == notes.warnings.end())
      notes.warnings.push_back(std::move(warning));
  }
}

// The lock is held across the search, the printing and the insertion; releasing it between them
// would let two threads both find the text absent and print it twice. A text merged earlier from
// an executor also counts as already posted and is not printed again.
void note_write_warning(ExecutionNoteAccumulator& notes, std::string text) {
  std::lock_guard<std::mutex> lock(notes.mu);
  if (std::find(notes.warnings.begin(), notes.warnings.end(), text) != notes.warnings.end())
    return;
  // Printing must come before the push, which moves the text away.
  print_query_warning(text);
  notes.warnings.push_back(std::move(text));
}

// Makes writes made so far ready for the reads that follow. It works on the innermost backend, so
// any wrapper around the storage is looked through first. Memory and mapped graphs are handled by
// asking for mutable access, whose result is not used; other kinds need nothing here.
void settle_pending_writes(DirGraph& graph) {
  GraphBackend& inner = graph.backend.innermost_mut();
  switch (inner.kind()) {
    case GraphBackend::Kind::Disk:
      std::get<std::unique_ptr<DiskGraph>>(inner.variant())->apply_pending_writes();
      return;
    case GraphBackend::Kind::Memory:
      inner.memory_mut();
      return;
    case GraphBackend::Kind::Mapped:
      inner.mapped_mut();
      return;
    default:
      return;
  }
}

// Marks every relationship in the rows with the statement's nonce and the relationship's current
// generation. An existing stamp is never replaced: a binding made before the generation moved on
// must keep its old value, or it would look current.
void stamp_relationship_identities(std::vector<ResultRow>& rows,
                                   const RelationshipIdentity& identity) {
  const std::uint64_t nonce = identity.statement_nonce();
  for (ResultRow& row : rows) {
    for (auto& [name, edge] : row.edges) {
      if (!edge.stamp) edge.stamp = RelationshipIncarnation{nonce, identity.generation(edge.edge)};
    }
    for (auto& [name, path] : row.paths) {
      if (!path.stamps) path.stamps.emplace();
      auto& stamps = *path.stamps;
      // A path may have gained steps since it was last stamped. With two stamps and three steps
      // the list grows to three, the first two stay as they are, and only the third is filled.
      if (stamps.size() < path.steps.size()) stamps.resize(path.steps.size());
      for (std::size_t i = 0; i < path.steps.size(); ++i) {
        if (!stamps[i])
          stamps[i] = RelationshipIncarnation{nonce, identity.generation(path.steps[i].edge)};
      }
    }
  }
}

// The whole row set is charged at once, hence 0 rows already held. run_mutating_procedure_call,
// which builds its set piece by piece, passes the running size instead.
void check_clause_row_budget(const WorkBudget& budget, std::uint64_t rows, std::string_view label) {
  charge_row_budget(budget, 0, rows, label);
}

void check_mutation_work_budget(const WorkBudget& budget, const MutationStats& stats) {
  // The work is the total held in `stats`, not that of the latest clause. An empty result means
  // the sum overflowed, and that is refused even when no limit is set.
  std::optional<std::uint64_t> work = stats.mutation_work();
  if (!work) throw EngineError::cypher_execution(std::string(kMutationWorkOverflowText));
  // Reaching the limit exactly is allowed: with a limit of 1000, work of 1000 passes and 1001
  // throws.
  if (budget.max_work_units && *work > *budget.max_work_units)
    throw EngineError::cypher_execution(work_budget_exceeded_message(
        *work, kUnitWorkUnits, "mutation clauses", *budget.max_work_units));
}

namespace {

// The WHERE right after the statement's first MATCH of one pattern (or one that keeps the first
// match per key): the plan counts the rows of such a MATCH after it, as the read pipeline folds
// it into the matcher (a limit hint, a first match per key), so it is folded here too.
const Predicate* where_folded_into_first_match(std::span<const Clause> clauses, std::size_t i,
                                               const RowSet& rows, bool continuing) {
  // Folding is for the opening MATCH alone. Prior clauses or rows already present rule it out, as
  // does a missing next clause, which also keeps the access to i + 1 in range.
  if (continuing || !rows.rows.empty() || i + 1 >= clauses.size()) return nullptr;
  const auto* m = clauses[i].as<Clause::Match>();
  const auto* where = clauses[i + 1].as<Clause::Where>();
  if (m == nullptr || where == nullptr) return nullptr;
  // Several patterns are accepted only when first-match keys are set. There the filter has to act
  // inside the matcher: applied afterwards, it could reject the one match kept for a key although
  // another match of that key would have passed.
  if (m->clause.patterns.size() != 1 && m->clause.first_match_keys.empty()) return nullptr;
  return &where->clause.predicate;
}

RowSet run_first_match(DirGraph& graph, const MatchClause& match, const Predicate& where, RowSet rows,
                       WriteContext& ctx) {
  std::unique_ptr<CypherExecutor> exec = make_statement_executor(graph, ctx, /*with_deadline=*/true);
  // Constant parts are folded once, before matching, and not again for every candidate. If folding
  // returns nothing, the match is given no predicate. `folded` must outlive the call, as the
  // matcher receives a pointer into it.
  const std::optional<Predicate> folded = fold_constant_predicate(*exec, where);
  RowSet out = exec->execute_match(match, std::move(rows), folded ? &*folded : nullptr);
  merge_execution_notes(*ctx.notes, *exec);
  return out;
}

}  // namespace

// Takes the incoming rows by value and returns those left by the last clause. `stats` and
// `profile` are added to and never reset, so a caller running batches can pass the same objects
// each time.
RowSet execute_mutation(DirGraph& graph, std::span<const Clause> clauses, RowSet rows,
                        WriteContext& ctx, MutationStats& stats, std::vector<ProfileRow>& profile) {
  // Stored in the context and not in a local, so that later calls with the same context reuse the
  // same identities and stamps stay comparable between batches.
  if (!ctx.identities) ctx.identities = RelationshipIdentity::for_new_statement();
  if (!ctx.budget) ctx.budget = std::make_shared<WorkBudget>();
  // True from the start for a batch with prior clauses, and true after the first clause otherwise.
  // This is what keeps a batch from being seeded: a CREATE over 500 incoming rows must run 500
  // times, not 501.
  bool continuing = !ctx.prior_clauses.empty();
  std::size_t i = 0;
  while (i < clauses.size()) {
    const Clause& clause = clauses[i];
    check_limits(ctx);
    if (!continuing && takes_seed_row(clause)) rows.rows.emplace_back();

    // A batch left without rows has nothing to match against: its MATCH clauses are skipped,
    // each still listed in PROFILE with no rows out.
    if (continuing && rows.rows.empty() && is_match(clause)) {
      // The inner loop moves `i` past every adjacent match clause, and the `continue` leaves it on
      // the first clause of another kind. Clauses such as CREATE still run on the empty row set.
      for (; i < clauses.size() && is_match(clauses[i]); ++i) {
        // The first clause of the run was already checked at the top of the outer loop.
        if (&clauses[i] != &clause) check_limits(ctx);
        if (ctx.profile) profile.push_back(ProfileRow{executor::clause_operator_label(clauses[i]), 0, 0, 0});
      }
      continue;
    }

    // A whole statement `UNWIND $list AS r CREATE (...)` makes its nodes straight from the
    // list when it can (see execute_unwind_create); it returns no rows, as nothing reads them.
    if (!continuing && !ctx.profile && clauses.size() == 2 && i == 0 && rows.rows.size() == 1) {
      const auto* unwind = clause.as<Clause::Unwind>();
      const auto* create = clauses[1].as<Clause::Create>();
      if (unwind != nullptr && create != nullptr &&
          execute_unwind_create(graph, unwind->clause, create->clause, ctx, stats)) {
        // Checked here because this path returns before the checks at the end of the loop.
        check_mutation_work_budget(*ctx.budget, stats);
        return RowSet{};
      }
    }

    // Counted before the rows are moved into the clause; afterwards the old size would be lost.
    const std::uint64_t rows_in = rows.rows.size();
    const auto start = std::chrono::steady_clock::now();
    const Predicate* folded_where = where_folded_into_first_match(clauses, i, rows, continuing);
    if (folded_where != nullptr) {
      rows = run_first_match(graph, clause.as<Clause::Match>()->clause, *folded_where, std::move(rows), ctx);
    } else {
      rows = run_clause(graph, clauses, i, std::move(rows), ctx, stats);
    }

    std::string label = executor::clause_operator_label(clause);
    if (folded_where != nullptr) label += " + Where (fused)";
    // Charged once the clause is done, under its own label, so an error names the clause that went
    // over. For a folded MATCH only the rows that passed the WHERE are counted.
    check_clause_row_budget(*ctx.budget, rows.rows.size(), label);
    check_mutation_work_budget(*ctx.budget, stats);
    if (ctx.profile) profile.push_back(ProfileRow{label, rows_in, rows.rows.size(), elapsed_us(start)});
    // Must happen before the next clause runs, so that a relationship bound here already carries
    // its generation if that clause deletes it.
    stamp_relationship_identities(rows.rows, *ctx.identities);
    continuing = true;
    // A folded WHERE has already been applied inside the match, so both clauses are stepped over:
    // a MATCH at 0 with its WHERE at 1 continues at 2.
    i += folded_where != nullptr ? 2 : 1;
  }
  return rows;
}

}  // namespace tovlex::cypher

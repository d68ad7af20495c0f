// The two doors through which every Cypher statement runs against a graph.
//
// execute_read works on a shared snapshot and refuses any statement that would change it;
// execute_mut works on a graph the caller has made writable and runs reads, writes and EXPLAIN.
// Both plan through the plan cache, answer EXPLAIN with plan rows without running anything, run
// reads through the clause pipeline, and finish every successful result the same way: result
// codecs applied, node references rebound, diagnostics stamped with the elapsed time, the
// distance to the deadline and the planner's warnings.
//
// A failed run is classified by the limits rather than by its text: a set cancel flag means the
// caller stopped it, a failed work budget or row ceiling is that limit's error (it was met before
// the deadline was seen to pass), else a passed deadline means it ran out of time, anything else
// is an execution error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/planner/plan_cache.h"
#include "engine/languages/cypher/planner/value_codecs.h"
#include "engine/session/execute_options.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::session {

using Clock = Deadline::Clock;

// Refusal of a mutating statement by the read entry (an InvalidArgument message).
inline constexpr std::string_view kExecuteReadMutationText =
    "execute_read called with a mutation query (CREATE/SET/DELETE/REMOVE/MERGE, CREATE INDEX/DROP "
    "INDEX) — use execute_mut against a mutable graph view";

// Runs a statement on a read-only snapshot. A mutating statement is refused unless it is an
// EXPLAIN, which only shows its plan.
ExecuteOutcome execute_read(const DirGraph& graph, std::string_view query,
                            const ExecuteOptions& options);

// Runs any statement on a graph the caller holds exclusively and has made writable.
ExecuteOutcome execute_mut(DirGraph& graph, std::string_view query, const ExecuteOptions& options);

// ---- classification of statements for front ends ----------------------------------------------

struct QueryClassification {
  // A top-level clause changes the graph or its schema.
  bool mutates = false;
  bool explain = false;
  bool profile = false;
  bool csv_output = false;
  bool has_load_csv = false;
  // Integer literals of LIMIT clauses, in the order met.
  std::vector<std::int64_t> literal_limits;
};

// Parses through the parse cache (a syntax error is thrown unchanged) and classifies the
// statement: its top-level clauses, the arms of its UNIONs and the bodies of its CALL { }
// subqueries (the mutation flag looks at the top level only).
QueryClassification query_mutates_cached(std::string_view query);

struct ClassifiedQuery {
  cypher::CypherQuery query;
  bool mutates = false;
};

// The parsed statement and whether any top-level clause mutates.
ClassifiedQuery parse_and_classify(std::string_view query);

// Whether the clause calls db.node_embeddings.embed or db.relationship_embeddings.embed (any
// letter case), looking into UNION arms, FOREACH bodies and CALL { } bodies.
bool find_embed_procedures(const cypher::Clause& clause);

// Whether planning the statement hands query texts to the embedder: the planner's collection of
// its text_score() texts and the text arguments of its embedding query procedures finds one, or
// fails (the statement then fails in planning). With find_embed_procedures it tells whether
// running a statement may call back into the embedder, which a front end must know before it
// holds a lock the callbacks need (a shared session's graph lock, for one).
bool statement_embeds_query_texts(const cypher::CypherQuery& parsed, const ParamMap& params);

// Whether any top-level clause of the plan mutates.
bool plan_mutates(const cypher::CypherQuery& plan);

// ---- pieces of the entries, exposed for their tests --------------------------------------

// The encoded form of a result value: a value of the codec's stored kind becomes the codec's
// prefix followed by the value's text; anything else (and every non-prefix codec) gives nothing.
std::optional<Value> apply_value_codec(const cypher::ValueCodec& codec, const Value& value);

// Applies `codecs` (one per column, in column order) to every row that has that column.
void apply_result_codecs(const std::vector<std::optional<cypher::ValueCodec>>& codecs,
                         std::vector<std::vector<Value>>& rows);

// Rebinds the node references inside every value of every row, in place.
void rebind_result_rows(const DirGraph& graph, std::vector<std::vector<Value>>& rows);

// Whole milliseconds from `from` to `to`; 0 when `to` is earlier.
std::uint64_t whole_ms_between(Clock::time_point from, Clock::time_point to) noexcept;

// Stamps the diagnostics of a successful result: plan warnings in front of the run's own,
// elapsed milliseconds since `start`, and the milliseconds from `start` to the deadline when one
// is set.
void finish_diagnostics(cypher::QueryResult& result, const cypher::PlanWarnings* plan_warnings,
                        Clock::time_point start, const Deadline& deadline);

// The error a failed read run ends with. Cancelled when the cancel flag is set; CypherTimeout
// with the failure's message when the deadline has passed (elapsed and limit measured from
// `start`); otherwise a pipeline message becomes CypherExecution without position, and a typed
// failure (a constraint, a type mismatch, an invalid argument) is kept as it is.
EngineError classify_query_failure(const ExecuteOptions& options, Clock::time_point start,
                                   const EngineError& failure);

// The same for a write statement: the typed error the write clauses stashed on the graph wins
// when its text is the failure's text; the stash is emptied in every case.
EngineError classify_write_failure(DirGraph& graph, const ExecuteOptions& options,
                                   Clock::time_point start, const EngineError& failure);

}  // namespace tovlex::session

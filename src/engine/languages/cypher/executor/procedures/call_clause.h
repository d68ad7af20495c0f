// CALL of a catalogued procedure: name and YIELD resolution, the run per incoming row, and the
// routing of one run to the family that computes it.
//
// The clause road (execute_call_clause) resolves the name and the YIELD list once for the
// clause, before any incoming row is looked at, so a misspelt name or column fails even when
// there are no rows. Then it runs the procedure once per incoming row, with the parameters
// evaluated against that row, and joins every row the procedure returns to the row that
// produced it. State-changing procedures are refused here: the write driver runs them.
//
// Every catalogued procedure routes to the family that computes it. Only a generic
// db.embeddings.* or db.text_index.* name that reached this road without the parser's routing
// names no family; it fails with "Procedure '{name}' cannot run through this path: ..." and
// never stops the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// A procedure's arguments for one run: the CALL's map literal evaluated against one row.
using ProcedureParams = absl::flat_hash_map<std::string, Value>;

// Where execute_call sends a procedure, by its lowered name.
enum class ProcedureRoute : std::uint8_t {
  GraphAlgorithm,
  ListProcedures,
  Schema,
  CodeAnalysis,
  RulesOntologySpatial,
  ChangeCaptureRead,
  // Names that never reach execute_call: the clause road runs cluster and the store listings
  // itself, the write driver the state-changing procedures, and the parser rewrites the
  // generic db.embeddings.* / db.text_index.* names.
  None,
};

ProcedureRoute procedure_route(std::string_view lowered);

// The resolved YIELD list of a CALL of `lowered` (written as `written`): `yield_items` as they
// are when every name is a yield column of the procedure, else one item per yield column in
// catalogue order when the clause has no YIELD. Throws "Unknown procedure '{written}'.
// Available: ..." or "Procedure '{written}' does not yield '{name}'. Available: ...".
std::vector<YieldItem> resolve_procedure_call(std::string_view lowered, std::string_view written,
                                              const std::vector<YieldItem>& yield_items);

// One run of a procedure that the clause road does not run itself: the deadline and cancel
// check, the route, then the check of the returned row count against the work budget (label
// "CALL {lowered}"; the count is compared, not charged). `written` is the name as the query
// spells it (some refusals quote it); empty means the lowered name.
std::vector<ResultRow> execute_call(CypherExecutor& exec, std::string_view lowered,
                                    const std::vector<YieldItem>& yield_items,
                                    ProcedureParams& params, std::string_view written = {});

// The rows of list_procedures: one per catalogue row, in catalogue order, with the yielded
// columns (name, description, yield_columns joined by ", ") as projected values.
std::vector<ResultRow> list_procedure_rows(const std::vector<YieldItem>& yield_items);

// The CALL clause over `rows` on the read path.
RowSet execute_call_clause(CypherExecutor& exec, const CallClause& clause, RowSet rows);

// Refuses an output name of `items` that is already a column of `rows` or, when there are
// rows, a binding of the first row.
void check_yield_clash(const RowSet& rows, const std::vector<YieldItem>& items);

// Appends each output name of `items` that `columns` does not hold yet, in item order.
void add_yield_columns(std::vector<std::string>& columns, const std::vector<YieldItem>& items);

// A copy of `base` with every binding of `other` written into it by name (`other` wins).
ResultRow merge_rows(const ResultRow& base, const ResultRow& other);

}  // namespace tovlex::cypher

// The procedures a CALL clause can name, and how a written name finds one.
//
// The catalogue is a fixed, ordered table of 100 procedures. The order shows: list_procedures
// returns the rows in it, the unknown-procedure error lists the names in it, and a look-up takes
// the first row that matches. Look-ups fold ASCII letters only; a name as a user writes it is
// first lowered by lowered_procedure_name (full Unicode lower case, one leading "tovlex."
// dropped). Every place that decides something from a procedure name (CALL execution, the
// mutation tests, the write driver, the parse-time router and the embedding of query texts)
// goes through that one function, so a name reaches the same row wherever it is read.
//
// The table lives beside the statement tree because the parser and the planner need it as much
// as the executor does; it reads no graph.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex::cypher {

struct ProcedureInfo {
  // The canonical name; six contain upper-case letters (db.relationshipTypes, ...).
  std::string_view name;
  // Further names that reach this row; at most one in practice.
  std::vector<std::string_view> aliases;
  std::string_view description;
  // The columns the procedure can yield, in order.
  std::vector<std::string_view> yield_columns;
};

// The 100 rows in catalogue order.
std::span<const ProcedureInfo> procedure_catalogue();

// The first row whose name, or else one of whose aliases, equals `name` ignoring the case of
// ASCII letters (other bytes must match exactly); nothing otherwise. The name is taken as it is:
// no blanks are trimmed and no prefix is removed.
const ProcedureInfo* find_procedure(std::string_view name);

// The name a procedure is looked up and routed by: the written name lower-cased with full
// Unicode lower-casing, then one leading "tovlex." removed.
std::string lowered_procedure_name(std::string_view written);

// The procedures that change graph state (data, indexes, embedding and text-index stores,
// change capture). They run only on the write path.
inline constexpr std::array<std::string_view, 34> MUTATING_PROCEDURES = {
    "db.cdc.enable",
    "db.cdc.disable",
    "table.upsert",
    "table.delete",
    "db.node_embeddings.set",
    "db.node_embeddings.embed",
    "db.node_embeddings.remove",
    "db.node_embeddings.drop",
    "db.node_embeddings.build_index",
    "db.node_embeddings.refresh_index",
    "db.node_embeddings.drop_index",
    "db.embeddings.set",
    "db.embeddings.embed",
    "db.embeddings.remove",
    "db.embeddings.drop",
    "db.embeddings.build_index",
    "db.embeddings.refresh_index",
    "db.embeddings.drop_index",
    "db.node_text_index.build",
    "db.node_text_index.refresh",
    "db.node_text_index.drop",
    "db.text_index.build",
    "db.text_index.refresh",
    "db.text_index.drop",
    "db.relationship_embeddings.set",
    "db.relationship_embeddings.embed",
    "db.relationship_embeddings.remove",
    "db.relationship_embeddings.drop",
    "db.relationship_embeddings.build_index",
    "db.relationship_embeddings.refresh_index",
    "db.relationship_embeddings.drop_index",
    "db.relationship_text_index.build",
    "db.relationship_text_index.refresh",
    "db.relationship_text_index.drop",
};

// Whether the row's name is one of MUTATING_PROCEDURES (ASCII letters in any case).
bool is_mutating_procedure(const ProcedureInfo& row);

// The row a written name resolves to: find_procedure of its lowered name.
const ProcedureInfo* resolve_procedure_name(std::string_view written);

// Whether a CALL of the written name changes graph state. A name that resolves to no row does
// not (running it reports the unknown procedure).
bool procedure_call_mutates(std::string_view written);

}  // namespace tovlex::cypher

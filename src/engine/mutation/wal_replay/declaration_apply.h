// Putting the window's declarations back on the graph under recovery.
//
// Settings (field aliases, parent types, ontology, schema version, spatial and time-series
// configurations) are installed right after the rows; index and constraint declarations after
// the replayed rows have passed the constraint check; node series, node embedding stores,
// vector indexes and text indexes last, once every node they attach to is in place. Failures
// are ReplayRefused sentences; the caller works on a private copy and drops it then.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/languages/cypher/executor/schema/constraint_verification.h"
#include "engine/mutation/wal_replay/replay_plan.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::wal_replay {

// Refuses, naming the frame and the record kind, a settings record whose JSON payload does not
// decode: skipping it would report a recovery that left a committed setting out.
void check_declaration_payload(std::uint64_t lsn, const WalRecord& record);

// Aliases, parent types, ontology, schema version, spatial and time-series configurations.
void apply_declarations(DirGraph& g, const DeclarationPlan& plan);

// The constraints the window withdrew for good. They go before the replayed rows are checked:
// the rows were committed without them.
void withdraw_replayed_constraints(DirGraph& g, const DeclarationPlan& plan);

// The keyed index declarations and constraint declarations, in plan order; withdrawals already
// applied are skipped. A constraint the recovered data breaks is left out, with a warning naming
// it and the elements that break it appended to `warnings`.
void replay_schema_declarations(DirGraph& g, const DeclarationPlan& plan,
                                std::vector<std::string>& warnings);

// Checks every vector the node embedding stores of the window will take, before anything of the
// window is applied: its length must be the dimension its store will have and every coordinate
// finite. Refuses with "Invalid embedding payload '<type>.<column>': ...".
void validate_node_store_deltas(const DirGraph& g, const DeclarationPlan& plan);

// Node time series, node embedding stores, vector index and text index declarations.
void apply_embedding_declarations(DirGraph& g, const DeclarationPlan& plan);

// The node types whose rows the plan writes: every node entry's type and both endpoint types of
// every relationship entry.
std::set<std::string, std::less<>> replay_touched_types(const ReplayPlan& plan);

// The constraint snapshot replay is judged by: the UNIQUE/NODE KEY groups (the id key of a type
// keyed on "id" included) and the NOT NULL / PROPERTY TYPE violations of the node types the plan
// touches, and the relationship constraint violations of the connection types it writes. Only
// reads the graph.
cypher::ViolationSnapshot collect_replay_scope(const DirGraph& g, const ReplayPlan& plan);

}  // namespace tovlex::wal_replay

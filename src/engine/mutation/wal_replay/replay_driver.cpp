#include "engine/mutation/wal_replay/replay_driver.h"

#include <array>
#include <set>
#include <string>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/storage/overflow_store.h"
#include "engine/mutation/wal_replay/declaration_apply.h"
#include "engine/mutation/wal_replay/relationship_embeddings.h"

namespace tovlex::wal_replay {

namespace {

constexpr std::array<std::string_view, 26> kRecordKindNames = {
    "UpsertNode",         "DeleteNode",        "UpsertEdge",
    "DeleteEdge",         "SetNodeLabels",     "UpsertNodeWithLabels",
    "SetParallelEdges",   "SetFieldAliases",   "SetParentType",
    "SetOntology",        "SetSchemaVersion",  "SetSpatialConfig",
    "IndexDeclaration",   "ConstraintDeclaration", "SetNodeTimeseries",
    "SetTimeseriesConfig", "NodeEmbeddingChange", "NodeVectorIndex",
    "RelationshipEmbeddingStore", "SetEdgeEmbeddings", "EdgeEmbeddingGroup",
    "RelationshipVectorIndex", "SetSchemaDefinition", "SetNodeTypeKinds",
    "SetTemporalDeclaration", "TextIndexDeclaration"};

bool props_hold_node_ref(const WalPropertyList& props) {
  for (const auto& [name, value] : props)
    if (value_contains_node_ref(value)) return true;
  return false;
}

// True when a logged title or property value names a node by slot.
bool record_holds_node_ref(const WalRecord& record) {
  return std::visit(
      [](const auto& r) -> bool {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, wal::NodeUpsert> || std::is_same_v<T, wal::NodeState>) {
          return value_contains_node_ref(r.title) || props_hold_node_ref(r.properties);
        } else if constexpr (std::is_same_v<T, wal::EdgeUpsert>) {
          return props_hold_node_ref(r.properties);
        } else if constexpr (std::is_same_v<T, wal::EdgeGroup>) {
          for (const WalPropertyList& m : r.members)
            if (props_hold_node_ref(m)) return true;
          return false;
        } else {
          return false;
        }
      },
      record.v);
}


}  // namespace

std::string_view record_kind_name(std::uint32_t variant_index) noexcept {
  return variant_index < kRecordKindNames.size() ? kRecordKindNames[variant_index]
                                                 : std::string_view("unknown");
}

ReplayOutcome replay_wal(const Arc<DirGraph>& graph, const std::vector<wal::WalFrame>& frames,
                         std::uint64_t checkpoint_lsn) {
  // 1. Every frame past the checkpoint is checked before anything is planned.
  for (const wal::WalFrame& frame : frames) {
    if (frame.lsn <= checkpoint_lsn) continue;
    for (const WalRecord& record : frame.records) {
      if (record_holds_node_ref(record)) {
        throw ReplayRefused(fmt::format(
            "WAL frame {} contains a legacy endpoint reference in stored node or relationship "
            "state. Its physical node slot has no originating identity map, so replay is refused "
            "before graph mutation or WAL repair",
            frame.lsn));
      }
    }
  }

  // 2. Fold the window into one plan; a settings payload that does not decode refuses here,
  // before anything is copied.
  ReplayPlan plan;
  plan.last_lsn = checkpoint_lsn;
  for (const wal::WalFrame& frame : frames) {
    if (frame.lsn <= checkpoint_lsn) continue;
    plan.last_lsn = std::max(plan.last_lsn, frame.lsn);
    for (const WalRecord& record : frame.records) {
      check_declaration_payload(frame.lsn, record);
      plan.observe(record);
    }
  }

  // 3. Nothing to do.
  if (plan.empty()) return ReplayOutcome{Arc<DirGraph>(), plan.last_lsn, {}};

  // 4. A private copy: the loaded graph stays as it was whatever happens below.
  Arc<DirGraph> work = graph;
  DirGraph& g = DirGraph::make_writable(work);

  // Constraints withdrawn in the window never held for the rows committed after them.
  withdraw_replayed_constraints(g, plan.declarations);

  // 6. What the touched types already break is tolerated; only what replay adds is refused.
  const std::set<std::string, std::less<>> touched = replay_touched_types(plan);
  const cypher::ViolationSnapshot before = collect_replay_scope(g, plan);

  // Relationship vectors replayed in log order against the groups as loaded; a patch that does
  // not fit refuses here, before any record is applied.
  const std::vector<wal::EdgeGroupEmbeddings> relationship_groups =
      replay_relationship_embedding_log(g, plan);

  // Node vectors likewise: a vector of the wrong length or with a non-finite coordinate refuses
  // the window before any of it lands.
  validate_node_store_deltas(g, plan.declarations);

  // 7. Nodes, labels and relationships, then the settings.
  apply_records(g, plan);
  apply_declarations(g, plan.declarations);
  install_relationship_embeddings(g, plan, relationship_groups);

  // 9, 10. The replayed rows against the constraints already declared.
  const cypher::ViolationSnapshot after = collect_replay_scope(g, plan);
  if (std::optional<std::string> violation =
          cypher::verify_constraints_after_batch(before, after, "WAL replay"))
    throw ReplayRefused(*violation);

  // 11, 12. Indexes of the touched types from their live nodes; id lookups rebuilt on use.
  for (const std::string& type : touched) rebuild_type_indexes(g, type, nullptr);
  const bool has_unique = std::any_of(
      g.constraint_stores().unique_indexes.begin(), g.constraint_stores().unique_indexes.end(),
      [&](const auto& kv) { return touched.contains(kv.first.first); });
  if (has_unique) rebuild_unique_indexes(g, touched, g.constraints_mut().unique_indexes);
  g.id_indices.clear();

  // 13. Index and constraint declarations, each constraint checked against the recovered rows.
  std::vector<std::string> warnings;
  replay_schema_declarations(g, plan.declarations, warnings);

  // 14. Node series, node embedding stores and vector indexes.
  apply_embedding_declarations(g, plan.declarations);

  // 15. The recovered graph is one version past the loaded one.
  g.change_counter += 1;
  return ReplayOutcome{std::move(work), plan.last_lsn, std::move(warnings)};
}

}  // namespace tovlex::wal_replay

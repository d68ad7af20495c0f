#include "engine/mutation/wal_replay/replay_driver.h"

#include <array>
#include <set>
#include <string>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/storage/overflow_store.h"

namespace tovlex::wal_replay {

namespace {

constexpr std::array<std::string_view, 22> kRecordKindNames = {
    "UpsertNode",         "DeleteNode",        "UpsertEdge",
    "DeleteEdge",         "SetNodeLabels",     "UpsertNodeWithLabels",
    "SetParallelEdges",   "SetFieldAliases",   "SetParentType",
    "SetOntology",        "SetSchemaVersion",  "SetSpatialConfig",
    "IndexDeclaration",   "ConstraintDeclaration", "SetNodeTimeseries",
    "SetTimeseriesConfig", "NodeEmbeddingChange", "NodeVectorIndex",
    "RelationshipEmbeddingStore", "SetEdgeEmbeddings", "EdgeEmbeddingGroup",
    "RelationshipVectorIndex"};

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

// Node and relationship records, and the three type-metadata kinds applied below.
bool replayable(std::uint32_t kind) { return kind <= 8 || kind == 10; }

void apply_declaration(DirGraph& g, const WalRecord& record) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, wal::TypeFieldAliases>) {
          if (r.id_alias) {
            g.id_field_aliases_mut()[r.node_type] = *r.id_alias;
          } else if (g.id_field_aliases->contains(r.node_type)) {
            g.id_field_aliases_mut().erase(r.node_type);
          }
          if (r.title_alias) {
            g.title_field_aliases_mut()[r.node_type] = *r.title_alias;
          } else if (g.title_field_aliases->contains(r.node_type)) {
            g.title_field_aliases_mut().erase(r.node_type);
          }
        } else if constexpr (std::is_same_v<T, wal::ParentType>) {
          if (r.parent) {
            g.parent_types_mut()[r.node_type] = *r.parent;
          } else if (g.parent_types->contains(r.node_type)) {
            g.parent_types_mut().erase(r.node_type);
          }
        } else if constexpr (std::is_same_v<T, wal::SchemaVersion>) {
          g.user_schema_version = r.version;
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
      const std::uint32_t kind = record.variant_index();
      if (!replayable(kind)) {
        throw ReplayRefused(fmt::format(
            "WAL frame {} holds a {} record (kind {}), which this build cannot replay. Recovery "
            "is refused rather than leaving that committed change out: open the graph with a "
            "tovlex build that replays it, or move the sidecar aside to deliberately discard the "
            "commits made since the last save() checkpoint.",
            frame.lsn, record_kind_name(kind), kind));
      }
    }
  }

  // 2. Fold the window into one plan.
  ReplayPlan plan;
  plan.last_lsn = checkpoint_lsn;
  std::vector<const WalRecord*> declarations;
  for (const wal::WalFrame& frame : frames) {
    if (frame.lsn <= checkpoint_lsn) continue;
    plan.last_lsn = std::max(plan.last_lsn, frame.lsn);
    for (const WalRecord& record : frame.records) {
      if (record.variant_index() <= 6) {
        plan.observe(record);
      } else {
        declarations.push_back(&record);
      }
    }
  }

  // 3. Nothing to do.
  if (plan.empty() && declarations.empty()) return ReplayOutcome{Arc<DirGraph>(), plan.last_lsn};

  // 4. A private copy: the loaded graph stays as it was whatever happens below.
  Arc<DirGraph> work = graph;
  DirGraph& g = DirGraph::make_writable(work);

  // 7. Nodes, labels and relationships, then the type metadata.
  apply_records(g, plan);
  for (const WalRecord* record : declarations) apply_declaration(g, *record);

  // 11, 12. Indexes of the touched types from their live nodes; id lookups rebuilt on use.
  std::set<std::string, std::less<>> touched;
  for (const NodeEntry& n : plan.nodes) touched.insert(n.key.node_type);
  for (const EdgeEntry& e : plan.edges) {
    touched.insert(e.key.source_type);
    touched.insert(e.key.target_type);
  }
  for (const std::string& type : touched) rebuild_type_indexes(g, type, nullptr);
  const bool has_unique = std::any_of(
      g.constraint_stores().unique_indexes.begin(), g.constraint_stores().unique_indexes.end(),
      [&](const auto& kv) { return touched.contains(kv.first.first); });
  if (has_unique) rebuild_unique_indexes(g, touched, g.constraints_mut().unique_indexes);
  g.id_indices.clear();

  // 15. The recovered graph is one version past the loaded one.
  g.change_counter += 1;
  return ReplayOutcome{std::move(work), plan.last_lsn};
}

}  // namespace tovlex::wal_replay

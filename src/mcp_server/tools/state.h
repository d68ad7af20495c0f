// The graph server's served-graph state: the one active graph, where it came from, whether it
// may be written back, and the bookkeeping that keeps it in step with the file system.
//
// `GraphState` is a cheap handle: copies share every part, and it is built once at boot and
// never replaced. Each part has its own lock. Whoever takes more than one takes them in this
// order: the refresh gate, then `served`, then `pending_rebuild`, then `rebuild_failure`;
// `reload_watch` is always taken alone. No lock is held while a graph is opened, a writer lease
// is waited for or a workspace graph is built.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/io/file/open_graph.h"
#include "engine/io/file/served_writer_state.h"
#include "engine/util/arc.h"
#include "mcp_server/modes.h"
#include "mcp_server/time_texts.h"

namespace tovlex {
class DirGraph;
class EmbeddingModel;
struct OntologyStore;
namespace cypher {
struct ValueCodec;
}
}  // namespace tovlex

namespace tovlex::mcp_server {

// Where the served graph came from.
struct ServedSource {
  enum class Kind : std::uint8_t { Empty, WithoutPath, WithPath };
  Kind kind = Kind::Empty;
  std::string path;  // as given; only for WithPath

  static ServedSource empty() { return {}; }
  static ServedSource without_path() { return {Kind::WithoutPath, {}}; }
  static ServedSource with_path(std::string p) { return {Kind::WithPath, std::move(p)}; }
};

// The active graph and its provenance. Written only by the open (graph_reload), the workspace
// activation and rebuild, and the lifecycle tools, each under the write lock of `served`.
struct ServedGraph {
  ServedSource source_path;
  // Present when the graph may be saved back to its path.
  std::optional<ServedWriterState> binding;
  // The path whose fingerprint the refresh compares: a regular file, or a directory holding a
  // regular CURRENT file. Always none for workspace graphs.
  std::optional<std::string> watched_path;
  // The opened path, or the workspace root of a built graph.
  std::optional<std::string> root;
  // The revisions loaded into a workspace-built graph.
  std::optional<std::vector<std::string>> revs;
  // The path's fingerprint at the open; compared when there is no binding.
  GraphFingerprint source_stamp = PathMissing{};
  SystemTime built_at{};
  // When the writer lease was taken (at the open of a new disk graph directory or by the first
  // write); cleared by a successful save.
  std::optional<SystemTime> lease_held_since;
  Arc<DirGraph> graph;
  // The embedding model attached to the graph, when the server has one.
  std::shared_ptr<EmbeddingModel> embedder;
  std::uint64_t load_count = 0;
  // A manifest ontology was put on this graph in memory and is not saved yet.
  bool manifest_config_unsaved = false;

  bool has_graph() const noexcept { return source_path.kind != ServedSource::Kind::Empty; }
  // The open created the graph at its path (a disk graph directory): the path's fingerprint
  // then. A graph never written or saved since is removed again at exit, with its lock files.
  std::optional<GraphFingerprint> created_stamp;

  // A write changed a graph that has no binding (a vault or workspace graph): no save_graph can
  // write it, and it is lost at exit unless save_graph_as binds it to a file.
  bool unbound_changes = false;
  // Files under the served root changed, and the rebuild waits because it would replace writes
  // not saved yet; set and cleared by the lazy refresh.
  bool rebuild_waits_for_save = false;

  // Unsaved changes: a binding whose saved version is not the graph's write version. A graph
  // without a binding is never dirty.
  bool is_dirty() const;
  // Writes a replacement of this graph would lose: unsaved changes, or changes without a binding.
  bool holds_unsaved_writes() const { return is_dirty() || unbound_changes; }
  // The fingerprint the served-graph texts and the refresh go by: the binding's, else the one
  // taken at the open.
  const GraphFingerprint& current_stamp() const noexcept;
};

// `count` + 1, staying at the largest value once reached.
std::uint64_t next_load_count(std::uint64_t count) noexcept;

// Re-read bookkeeping of the served graph file.
struct ReloadWatch {
  std::optional<std::string> last_error;    // display text of the last failed re-read
  std::optional<GraphFingerprint> failed_stamp;
  std::optional<SystemTime> failed_at;
  // When the served file was first seen changed while the graph held unsaved changes.
  std::optional<SystemTime> changed_since;
};

// A lazy rebuild of the workspace graph that is due (or parked).
struct WorkspaceRebuildRequest {
  std::string root;
  std::optional<std::vector<std::string>> revs;
  // The load_count of the served graph the request was made against.
  std::uint64_t load_count = 0;
  std::set<std::string> changed_paths;  // absolute, ascending, no duplicates
  bool fs_changed = false;
};

// The target a failed lazy rebuild was for.
struct RebuildTarget {
  std::string root;
  std::optional<std::vector<std::string>> revs;
  std::uint64_t load_count = 0;
};

struct RebuildFailureRecord {
  std::optional<std::string> error;
  std::optional<RebuildTarget> target;
  std::optional<SystemTime> failed_at;
  std::uint32_t failures = 0;  // consecutive failures of the same target
};

// Consecutive failures after which a lazy rebuild waits for the next file-system event.
inline constexpr std::uint32_t kRebuildRetryLimit = 3;

// One generation of a served workspace graph.
struct WorkspaceTarget {
  std::string root;  // absolute
  std::optional<std::vector<std::string>> revisions;
  std::uint64_t load_count = 0;
};

// Equal component by component, as paths: "a//b" is "a/b", an absolute path never equals a
// relative one.
bool same_path(const std::string& a, const std::string& b);
// Same root (component by component) and same revisions; load_count is not compared.
bool same_target(const WorkspaceTarget& a, const WorkspaceTarget& b);
// The same target at the same load_count.
bool compatible(const WorkspaceTarget& served, const WorkspaceTarget& request);

// The failure of the served generation's last lazy rebuild.
struct LastRebuildFailure {
  std::string error;
  SystemTime failed_at{};
  std::uint32_t failures = 0;
  std::uint32_t retry_limit = kRebuildRetryLimit;
  bool keeps_failing = false;  // more than 2 consecutive failures
};

struct ManifestOntology {
  std::shared_ptr<const OntologyStore> declaration;
  bool materialize = false;
};

// Admits one refresh or rebuild at a time; the others wait and then repeat their checks.
class RefreshGate {
 public:
  void enter();
  void exit();
  // How many callers are waiting right now.
  std::uint64_t waiters() const;

  // Holds the gate for a scope.
  class Hold {
   public:
    explicit Hold(RefreshGate& gate) : gate_(&gate) { gate_->enter(); }
    ~Hold() {
      if (gate_ != nullptr) gate_->exit();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Leaves the gate before the scope ends.
    void release() {
      if (gate_ != nullptr) gate_->exit();
      gate_ = nullptr;
    }

   private:
    RefreshGate* gate_;
  };

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t waiters_ = 0;
  bool busy_ = false;
};

// A lock with the value it guards.
template <class T>
struct Guarded {
  mutable std::shared_mutex mu;
  T value{};
};

// What the boot decides once and never changes.
struct GraphStateSettings {
  WorkspaceGraphKind workspace_kind = kNoWorkspaceGraph;
  bool parallel = false;
  bool read_only = true;
  std::optional<std::string> lease_label;
  std::shared_ptr<const std::vector<cypher::ValueCodec>> value_codecs;
};

class GraphState {
 public:
  using Clock = std::function<SystemTime()>;
  using GraphChanged = std::function<void()>;

  explicit GraphState(GraphStateSettings settings = {});

  // ---- what the boot set ----
  WorkspaceGraphKind workspace_kind() const noexcept { return parts_->settings.workspace_kind; }
  // A graph-file mode: the served graph is re-read from its file, never rebuilt.
  bool serves_graph_file() const noexcept { return workspace_kind() == kNoWorkspaceGraph; }
  bool parallel() const noexcept { return parts_->settings.parallel; }
  bool read_only() const noexcept { return parts_->settings.read_only; }
  const std::optional<std::string>& lease_label() const noexcept {
    return parts_->settings.lease_label;
  }
  const std::shared_ptr<const std::vector<cypher::ValueCodec>>& value_codecs() const noexcept {
    return parts_->settings.value_codecs;
  }
  const std::shared_ptr<const WorkspaceGraphHooks>& workspace_hooks() const noexcept {
    return workspace_hooks_;
  }
  // A copy of this state with `hooks` as its workspace-graph producer.
  GraphState with_workspace_hooks(std::shared_ptr<const WorkspaceGraphHooks> hooks) const;
  void set_manifest_ontology(std::shared_ptr<const OntologyStore> declaration, bool materialize);
  void set_embedder(std::shared_ptr<EmbeddingModel> model);
  void set_on_graph_changed(GraphChanged callback);
  // The callback installed by set_on_graph_changed, called with no lock held; nothing when none.
  void notify_graph_changed() const;

  // ---- the parts ----
  Guarded<ServedGraph>& served() const noexcept { return parts_->served; }
  RefreshGate& refresh_gate() const noexcept { return parts_->gate; }
  Guarded<std::optional<WorkspaceRebuildRequest>>& pending_rebuild() const noexcept {
    return parts_->pending_rebuild;
  }
  Guarded<RebuildFailureRecord>& rebuild_failure() const noexcept {
    return parts_->rebuild_failure;
  }
  Guarded<ReloadWatch>& reload_watch() const noexcept { return parts_->reload_watch; }
  std::shared_ptr<EmbeddingModel> embedder() const;
  std::optional<ManifestOntology> manifest_ontology() const;

  // The wall clock of the refresh throttle and the bookkeeping times; tests put their own.
  SystemTime now() const;
  void set_clock(Clock clock);

  // ---- reads ----
  // The served workspace generation: none without a graph, without a root, or when the root
  // cannot be made absolute.
  std::optional<WorkspaceTarget> served_workspace_target() const;
  // The last lazy-rebuild failure when it belongs to the served generation.
  std::optional<LastRebuildFailure> last_rebuild_failure() const;

  // Brings the served graph in step with the file system before a graph tool reads it: a
  // changed graph file is re-read unless the graph holds unsaved changes; in the workspace modes
  // the lazy rebuild runs. Never fails: problems are logged and the loaded graph stays served.
  void refresh_before_tool() const;

  // The workspace branch of refresh_before_tool, installed by the workspace serving at boot.
  using WorkspaceRefresh = std::function<void(const GraphState&)>;
  void set_workspace_refresh(WorkspaceRefresh refresh);

 private:
  struct Parts {
    explicit Parts(GraphStateSettings s) : settings(std::move(s)) {}
    const GraphStateSettings settings;
    Guarded<ServedGraph> served;
    RefreshGate gate;
    Guarded<std::optional<WorkspaceRebuildRequest>> pending_rebuild;
    Guarded<RebuildFailureRecord> rebuild_failure;
    Guarded<ReloadWatch> reload_watch;
    Guarded<std::shared_ptr<EmbeddingModel>> embedder;
    Guarded<std::optional<ManifestOntology>> manifest_ontology;
    Guarded<std::shared_ptr<const GraphChanged>> on_graph_changed;
    Guarded<std::shared_ptr<const WorkspaceRefresh>> workspace_refresh;
    Guarded<Clock> clock;
  };
  std::shared_ptr<Parts> parts_;
  std::shared_ptr<const WorkspaceGraphHooks> workspace_hooks_;
};

}  // namespace tovlex::mcp_server

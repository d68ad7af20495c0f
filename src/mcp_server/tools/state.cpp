#include "mcp_server/tools/state.h"

#include <limits>
#include <string_view>

#include "engine/graph/dir_graph/dir_graph.h"
#include "mcp_server/tools/graph_reload.h"

namespace tovlex::mcp_server {

bool ServedGraph::is_dirty() const {
  if (!binding || !graph) return false;
  return graph->change_counter != binding->saved_version;
}

const GraphFingerprint& ServedGraph::current_stamp() const noexcept {
  return binding ? binding->fingerprint : source_stamp;
}

std::uint64_t next_load_count(std::uint64_t count) noexcept {
  return count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
}

namespace {

// The components of a path as a comparison sees them: the root, then the names; empty names
// (repeated or trailing separators) and "." after the first component do not count.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

bool same_revisions(const std::optional<std::vector<std::string>>& a,
                    const std::optional<std::vector<std::string>>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

bool same_path(const std::string& a, const std::string& b) {
  return path_components(a) == path_components(b);
}

bool same_target(const WorkspaceTarget& a, const WorkspaceTarget& b) {
  return same_path(a.root, b.root) && same_revisions(a.revisions, b.revisions);
}

bool compatible(const WorkspaceTarget& served, const WorkspaceTarget& request) {
  return same_target(served, request) && served.load_count == request.load_count;
}

// ---- the gate --------------------------------------------------------------------------------

void RefreshGate::enter() {
  std::unique_lock lock(mu_);
  if (busy_) {
    ++waiters_;
    cv_.wait(lock, [this] { return !busy_; });
    --waiters_;
  }
  busy_ = true;
}

void RefreshGate::exit() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

std::uint64_t RefreshGate::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

// ---- the state -------------------------------------------------------------------------------

GraphState::GraphState(GraphStateSettings settings)
    : parts_(std::make_shared<Parts>(std::move(settings))) {}

GraphState GraphState::with_workspace_hooks(
    std::shared_ptr<const WorkspaceGraphHooks> hooks) const {
  GraphState out = *this;
  out.workspace_hooks_ = std::move(hooks);
  return out;
}

void GraphState::set_manifest_ontology(std::shared_ptr<const OntologyStore> declaration,
                                       bool materialize) {
  std::unique_lock lock(parts_->manifest_ontology.mu);
  parts_->manifest_ontology.value = ManifestOntology{std::move(declaration), materialize};
}

void GraphState::set_embedder(std::shared_ptr<EmbeddingModel> model) {
  std::unique_lock lock(parts_->embedder.mu);
  parts_->embedder.value = std::move(model);
}

namespace {

// Callbacks are stored shared, so a caller copies one under the read lock and calls it with no
// lock held.
template <class F>
void put_callback(Guarded<std::shared_ptr<const F>>& slot, F callback) {
  auto shared = callback ? std::make_shared<const F>(std::move(callback)) : nullptr;
  std::unique_lock lock(slot.mu);
  slot.value = std::move(shared);
}

template <class F>
std::shared_ptr<const F> take_callback(const Guarded<std::shared_ptr<const F>>& slot) {
  std::shared_lock lock(slot.mu);
  return slot.value;
}

}  // namespace

void GraphState::set_on_graph_changed(GraphChanged callback) {
  put_callback(parts_->on_graph_changed, std::move(callback));
}

void GraphState::notify_graph_changed() const {
  if (auto callback = take_callback(parts_->on_graph_changed)) (*callback)();
}

std::shared_ptr<EmbeddingModel> GraphState::embedder() const {
  std::shared_lock lock(parts_->embedder.mu);
  return parts_->embedder.value;
}

std::optional<ManifestOntology> GraphState::manifest_ontology() const {
  std::shared_lock lock(parts_->manifest_ontology.mu);
  return parts_->manifest_ontology.value;
}

SystemTime GraphState::now() const {
  {
    std::shared_lock lock(parts_->clock.mu);
    if (parts_->clock.value) return parts_->clock.value();
  }
  return std::chrono::system_clock::now();
}

void GraphState::set_clock(Clock clock) {
  std::unique_lock lock(parts_->clock.mu);
  parts_->clock.value = std::move(clock);
}

void GraphState::set_workspace_refresh(WorkspaceRefresh refresh) {
  put_callback(parts_->workspace_refresh, std::move(refresh));
}

std::optional<WorkspaceTarget> GraphState::served_workspace_target() const {
  std::shared_lock lock(parts_->served.mu);
  const ServedGraph& served = parts_->served.value;
  if (!served.has_graph() || !served.root) return std::nullopt;
  std::optional<std::string> root = absolute_path(*served.root);
  if (!root) return std::nullopt;
  return WorkspaceTarget{std::move(*root), served.revs, served.load_count};
}

std::optional<LastRebuildFailure> GraphState::last_rebuild_failure() const {
  const std::optional<WorkspaceTarget> served = served_workspace_target();
  if (!served) return std::nullopt;
  std::shared_lock lock(parts_->rebuild_failure.mu);
  const RebuildFailureRecord& record = parts_->rebuild_failure.value;
  if (!record.error || !record.failed_at || !record.target) return std::nullopt;
  const WorkspaceTarget failed{record.target->root, record.target->revs,
                               record.target->load_count};
  if (!compatible(*served, failed)) return std::nullopt;
  return LastRebuildFailure{*record.error, *record.failed_at, record.failures, kRebuildRetryLimit,
                            record.failures > 2};
}

void GraphState::refresh_before_tool() const {
  if (serves_graph_file()) {
    refresh_served_file(*this);
    return;
  }
  // The workspace modes rebuild a graph the file watcher marked stale, lazily, here.
  if (auto refresh = take_callback(parts_->workspace_refresh)) (*refresh)(*this);
}

}  // namespace tovlex::mcp_server

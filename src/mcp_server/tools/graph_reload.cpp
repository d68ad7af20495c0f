/*
 * Opens graphs for serving, re-reads the served file when it changes on disk, and words the
 * warnings for when that is not possible. An open does its slow work without the served lock,
 * builds a complete replacement state and swaps it in under an exclusive lock, subject to
 * conditions checked at that moment. The refresh compares file stamps, passes a gate that admits
 * one re-read at a time, and hands the open the load count it decided on. Two separately locked
 * states are shared: the served graph, and the reload watch that remembers failures and changes
 * seen while dirty. The functions here take those two locks one after the other, not nested.
 */
#include "mcp_server/tools/graph_reload.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_type_known.h"
#include "engine/graph/dir_graph/ontology_apply.h"
#include "engine/graph/schema/ontology_install.h"
#include "engine/graph/schema/schema_overview.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/io/file/writer_lease.h"
#include "engine/util/error.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {

namespace log = quillet::log;

namespace {

// Missing stands for any failed stat, not just absence; served_path_exists is the one that tells
// the two apart.
enum class ServedPathKind : std::uint8_t { Missing, Regular, Directory, Other };

ServedPathKind served_path_kind(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a graph file counts as a regular file.
  if (::stat(path.c_str(), &st) != 0) return ServedPathKind::Missing;
  if (S_ISREG(st.st_mode)) return ServedPathKind::Regular;
  if (S_ISDIR(st.st_mode)) return ServedPathKind::Directory;
  return ServedPathKind::Other;
}

// True when `path` exists as far as stat tells: a path that cannot be examined for another
// reason than its absence counts as existing, so the open reports what is wrong with it.
bool served_path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR counts as absence too: below a plain file /a/f, the path /a/f/g cannot exist.
  // Permission errors, by contrast, count as existing.
  return errno != ENOENT && errno != ENOTDIR;
}

// A regular CURRENT file is what marks a directory as published; both the unpublished and the
// watchable tests rest on it.
bool has_regular_current_file(const std::string& dir) {
  return served_path_kind(dir + "/CURRENT") == ServedPathKind::Regular;
}

// The I/O message of a lease attempt that did not give a lease.
std::string lease_failure_text(LeaseAttempt& attempt) {
  // Call this only for an attempt without a lease: if the variant holds one, std::get throws.
  if (auto* busy = std::get_if<LeaseBusy>(&attempt)) return busy->error.message();
  return std::get<LeaseFailed>(attempt).error.message();
}

// The open itself. A directory no save has published into holds nothing to load: with the disk
// storage mode the graph is started there, as at a path that does not exist yet.
OpenedGraph open_served_path(const std::string& path, std::optional<StorageMode> mode,
                             bool unpublished) {
  // An absent mode also compares unequal to Disk, so an unpublished directory opened with no mode
  // takes the ordinary open and meets its errors.
  if (!unpublished || mode != StorageMode::Disk) {
    return open_graph_in_mode(path, mode, /*attaches_log=*/false);
  }
  // This branch bypasses open_graph_in_mode, so the log check is made here, before anything is
  // created.
  check_open_wal(path, 0);
  // Must be read before the create call, which may itself write that file. It decides whether the
  // result is reported as created or as opened.
  const bool had_meta = served_path_kind(path + "/disk_graph_meta.json") != ServedPathKind::Missing;
  Arc<DirGraph> graph;
  try {
    graph = create_graph_in_mode(StorageMode::Disk, path);
  } catch (const EngineError& e) {
    // Keeps the message but changes the kind to an I/O error. It remains an EngineError, which is
    // what open_graph_path catches and converts.
    throw EngineError::file_io(e.message(), IoKind::InvalidInput);
  }
  return OpenedGraph{graph_path_fingerprint(path), std::move(graph), !had_meta, std::nullopt};
}

}  // namespace

bool is_unpublished_directory(const std::string& path) {
  return served_path_kind(path) == ServedPathKind::Directory && !has_regular_current_file(path);
}

// A directory without CURRENT is not watched, since there is no published state whose change could
// be noticed.
bool is_watchable_path(const std::string& path) {
  switch (served_path_kind(path)) {
    case ServedPathKind::Regular: return true;
    case ServedPathKind::Directory: return has_regular_current_file(path);
    default: return false;
  }
}

// Sets or clears the watched path by what is on disk now. A directory that had no CURRENT when
// opened becomes watched if this is called after one appears. It takes no lock, so the caller must
// be the only one using `served`.
void disk_graph_current_path(ServedGraph& served, const std::string& path) {
  if (is_watchable_path(path)) {
    served.watched_path = path;
  } else {
    served.watched_path.reset();
  }
}

// Applies the manifest's embedder and ontology to a graph that was just opened and is not yet
// served. Problems are logged and never stop the open. The result is true whenever a declaration
// is configured, even if it is refused, and open_graph_path stores it as manifest_config_unsaved.
bool materialize_manifest_ontology(const GraphState& state, Arc<DirGraph>& graph,
                                   std::shared_ptr<EmbeddingModel>& embedder) {
  // Done before the early return, so a server without an ontology still gets its embedder. With no
  // model configured, the caller's value stays untouched.
  if (std::shared_ptr<EmbeddingModel> model = state.embedder()) embedder = std::move(model);
  const std::optional<ManifestOntology> configured = state.manifest_ontology();
  if (!configured || !configured->declaration) return false;
  DirGraph& writable = DirGraph::make_writable(graph);
  auto installed = ontology::install_declaration(writable, *configured->declaration);
  if (auto* refusal = std::get_if<std::string>(&installed)) {
    log::event(log::Level::Error, kGraphReloadTarget,
               fmt::format("manifest ontology rejected for this graph: {}", *refusal));
    // Nothing is materialized after a refusal, since the labels depend on an installed
    // declaration.
    return true;
  }
  for (const std::string& warning : std::get<std::vector<std::string>>(installed)) {
    log::event(log::Level::Warn, kGraphReloadTarget, fmt::format("manifest ontology: {}", warning));
  }
  if (configured->materialize) {
    auto labels = ontology_apply::materialize(writable, /*adopt=*/true);
    if (auto* failure = std::get_if<std::string>(&labels)) {
      log::event(log::Level::Error, kGraphReloadTarget,
                 fmt::format("manifest ontology materialize failed: {}", *failure));
    } else {
      const auto& rows = std::get<std::vector<ontology_apply::MaterializedLabel>>(labels);
      std::uint64_t stamped = 0;
      for (const auto& row : rows) stamped += row.stamped;
      log::event(log::Level::Info, kGraphReloadTarget, "manifest ontology materialized (memory-only)",
                 {{"labels", std::to_string(rows.size())}, {"stamped", std::to_string(stamped)}});
    }
  }
  return true;
}

// Works in stages: judge the path, take a lease if a graph is to be started, open, apply the
// manifest, prepare the new state, then swap. Errors are thrown as quillet::Error before the swap,
// so a failed open leaves the served graph as it was. A result with `installed` false means the
// condition no longer held, and the opened graph is discarded.
OpenGraphResult open_graph_path(const GraphState& state, const std::string& path,
                                std::optional<StorageMode> mode,
                                const InstallCondition& condition) {
  // Whether the path is already being served. If so, no new lease is requested, because the
  // existing binding may hold one. The answer can go stale during the open and is tested again
  // before the swap.
  bool same_path_open = false;
  {
    std::shared_lock lock(state.served().mu);
    const ServedGraph& served = state.served().value;
    same_path_open = served.source_path.kind == ServedSource::Kind::WithPath &&
                     same_path(served.source_path.path, path);
  }
  const bool exists = served_path_exists(path);
  const bool unpublished = is_unpublished_directory(path);
  // A read-only server serves what exists without a binding, but a path it is about to start
  // (nothing there yet, or a directory no save has published into) is bound.
  const bool bound = !(state.read_only() && exists && !unpublished);
  std::optional<std::string> watched;
  // Judged before the open, so a path that this call is about to create does not exist yet and
  // starts out unwatched.
  if (state.serves_graph_file() && is_watchable_path(path)) watched = path;

  // Starting a graph at a path: the lease keeps a second writer from starting one there too.
  std::unique_ptr<WriterLease> lease;
  // Only starting a graph takes a lease here; opening a published one does not. A directory that
  // exists but is unpublished counts as starting.
  if (bound && !same_path_open && (!exists || unpublished)) {
    std::optional<std::string_view> label;
    if (state.lease_label()) label = *state.lease_label();
    LeaseAttempt attempt = acquire_writer_lease(path, kOpenLeaseWait, label);
    if (!std::holds_alternative<std::unique_ptr<WriterLease>>(attempt)) {
      throw quillet::Error(
          fmt::format("tovlex writer lease failed: {}", lease_failure_text(attempt)));
    }
    lease = std::move(std::get<std::unique_ptr<WriterLease>>(attempt));
  }

  // The server manages no write-ahead log: an open that attaches none refuses a log beside the
  // path that may hold commits the opened state lacks. On failure `lease` goes back as it drops.
  OpenedGraph opened;
  try {
    opened = open_served_path(path, mode, unpublished);
  } catch (const EngineError& e) {
    if (lease) lease->leave_no_trace();
    throw quillet::Error(fmt::format("tovlex graph open/create failed: {}", e.message()));
  }

  std::shared_ptr<EmbeddingModel> embedder;
  // Has to precede the reading of change_counter below.
  const bool manifest_unsaved = materialize_manifest_ontology(state, opened.graph, embedder);
  // Noted now because the lease is moved into the binding further down, after which `lease` is
  // empty.
  const std::optional<SystemTime> lease_time =
      lease ? std::optional<SystemTime>(state.now()) : std::nullopt;
  // Taken after the manifest was applied, so its changes are part of the saved version. If the
  // counter is 10 after the open and 12 after the ontology, saved_version becomes 12, and the
  // ontology alone does not put the graph ahead of it; manifest_unsaved records that separately.
  const std::uint64_t version = opened.graph->change_counter;

  std::optional<ServedWriterState> fresh_binding;
  if (bound) {
    ServedWriterState b;
    b.graph_path = path;
    b.lease_label = state.lease_label();
    b.fingerprint = opened.identity;
    // Saved and highest version start out equal, so the binding describes a graph with no changes
    // of its own.
    b.saved_version = version;
    b.highest_version = version;
    b.keep_snapshot = true;
    b.hold_lease = false;
    // A directory no save has published into stays leased across saves: until this server's
    // first save lands, the directory holds nothing another writer could take over.
    if (lease) b.install_lease(std::move(lease), opened.graph, /*hold=*/unpublished);
    fresh_binding = std::move(b);
  }
  lease.reset();  // not bound: the lease taken above goes back

  // Filled in completely before the lock is taken, so other threads wait only for the swap and not
  // for the open.
  ServedGraph next;
  next.source_path = ServedSource::with_path(path);
  next.watched_path = std::move(watched);
  next.root = path;
  next.source_stamp = opened.identity;
  // A graph may be created while its path still holds nothing; then there is no stamp worth
  // remembering.
  if (opened.created && !std::holds_alternative<PathMissing>(opened.identity))
    next.created_stamp = opened.identity;
  next.built_at = state.now();
  next.graph = std::move(opened.graph);
  next.embedder = std::move(embedder);
  next.manifest_config_unsaved = manifest_unsaved;

  // What the install replaces (or, when refused, the binding it would have installed) is dropped
  // after the lock is released: dropping a graph or a lease can take a while.
  ServedGraph replaced;
  std::optional<ServedWriterState> unused_binding;
  {
    std::unique_lock lock(state.served().mu);
    ServedGraph& served = state.served().value;
    // Checked under the same exclusive lock as the swap, so no write can slip in between. If a
    // re-read was decided at load count 4 and another open has since made it 5, nothing is
    // installed, even when the graph is clean.
    if ((condition.require_clean && served.is_dirty()) ||
        (condition.load_count && served.load_count != *condition.load_count)) {
      // Moved to a variable outside this block so that the binding, and any lease in it, is
      // dropped after the unlock.
      unused_binding = std::move(fresh_binding);
      lock.unlock();
      return OpenGraphResult{opened.created, false};
    }
    // Tested again because another open may have switched to a different path while this one was
    // reading. In that case the fresh binding is used.
    const bool still_same_path = same_path_open &&
                                 served.source_path.kind == ServedSource::Kind::WithPath &&
                                 same_path(served.source_path.path, path);
    if (still_same_path && served.binding) {
      // A re-open of the served path keeps its binding (and a lease it holds), now describing
      // the graph just read, which therefore counts as clean.
      ServedWriterState carried = std::move(*served.binding);
      served.binding.reset();
      carried.fingerprint = opened.identity;
      carried.head.reset();
      carried.saved_version = version;
      // The highest version never goes down, while the saved version follows the graph just read.
      // With a highest of 40 and a re-read graph at 7, the result is saved 7 and highest 40.
      carried.highest_version = std::max(carried.highest_version, version);
      carried.snapshot = Arc<DirGraph>{};
      // The carried lease was not taken anew, so its start time is carried along with it.
      if (carried.lease) next.lease_held_since = served.lease_held_since;
      next.binding = std::move(carried);
      unused_binding = std::move(fresh_binding);
    } else {
      // The old binding stays in `served` and leaves through the exchange below, so a lease on the
      // former path is released only after the lock.
      next.binding = std::move(fresh_binding);
      if (next.binding && next.binding->lease) next.lease_held_since = lease_time;
    }
    // The first graph gets 1 and each later install moves the count on. InstallCondition relies on
    // this to recognise that a graph was replaced, even by one from the same path.
    next.load_count = served.has_graph() ? next_load_count(served.load_count) : 1;
    replaced = std::exchange(served, std::move(next));
  }
  {
    // A past failure or a noted change belonged to the graph that was replaced, so the warnings
    // end here. The early return above skips this, and the watch keeps its state when nothing is
    // installed.
    std::unique_lock lock(state.reload_watch().mu);
    state.reload_watch().value = ReloadWatch{};
  }
  return OpenGraphResult{opened.created, true};
}

std::variant<OpenGraphResult, KeptUnsavedChanges> open_graph_path_unless_dirty(
    const GraphState& state, const std::string& path, std::optional<StorageMode> mode) {
  // Held for the whole call, so a refresh by another thread cannot re-read at the same time.
  RefreshGate::Hold gate(state.refresh_gate());
  {
    std::shared_lock lock(state.served().mu);
    // An early answer that saves reading a file for nothing. It is not sufficient alone, because
    // writes do not wait for the gate; the clean condition passed below catches a write made
    // during the open.
    if (state.served().value.is_dirty()) return KeptUnsavedChanges{};
  }
  OpenGraphResult result = open_graph_path(state, path, mode, InstallCondition{true, {}});
  if (!result.installed) return KeptUnsavedChanges{};
  return result;
}

OpenGraphResult boot_single_graph(const GraphState& state, const std::string& path,
                                  std::optional<StorageMode> mode) {
  OpenGraphResult result = open_graph_path(state, path, mode);
  log::event(log::Level::Info, kBootTarget, "graph ready",
             {{"path", path}, {"disposition", result.created ? "created" : "opened"}});
  return result;
}

std::optional<GraphCounts> active_graph_counts(const GraphState& state) {
  std::shared_lock lock(state.served().mu);
  const ServedGraph& served = state.served().value;
  if (!served.has_graph() || !served.graph) return std::nullopt;
  const SchemaOverview overview = schema_overview(*served.graph);
  return GraphCounts{overview.node_count, overview.edge_count};
}

bool active_graph_has_node_type(const GraphState& state, std::string_view name) {
  // These two types are answered with false before the graph is consulted, even if it contains
  // nodes of them.
  if (name == kSkillNodeType || name == kRecipeNodeType) return false;
  std::shared_lock lock(state.served().mu);
  const ServedGraph& served = state.served().value;
  if (!served.has_graph() || !served.graph) return false;
  return node_type_known(*served.graph, name);
}

// ---- the refresh ------------------------------------------------------------------------------

std::optional<ServedSnapshot> served_snapshot(const GraphState& state) {
  // Copies out what the refresh needs, so that the file can be examined without holding the lock.
  // An empty result, for no graph or no watched path, makes the refresh do nothing.
  std::shared_lock lock(state.served().mu);
  const ServedGraph& served = state.served().value;
  if (!served.has_graph() || !served.watched_path) return std::nullopt;
  return ServedSnapshot{*served.watched_path, served.current_stamp(), served.is_dirty(),
                        served.load_count};
}

std::optional<GraphFingerprint> stat_served_graph(const std::string& path) {
  try {
    return graph_path_fingerprint(path);
  } catch (const std::exception& e) {
    log::event(log::Level::Debug, kGraphReloadTarget,
               "cannot stat the served graph file; serving the loaded snapshot",
               {{"path", path}, {"error", e.what()}});
    // An empty result means "no news": the refresh returns, the loaded graph stays, and no failure
    // is recorded.
    return std::nullopt;
  }
}

// Decides whether a file already known to differ deserves a re-read now. Without a recorded
// failure it does. If stamp A failed, A is not tried again, while a different stamp B is tried
// once kReloadRetryDelay has passed since the failure.
bool served_file_changed(const GraphState& state, const GraphFingerprint& fresh) {
  std::optional<SystemTime> failed_at;
  {
    std::shared_lock lock(state.reload_watch().mu);
    const ReloadWatch& watch = state.reload_watch().value;
    if (!watch.failed_stamp || !watch.failed_at) return true;
    // The same content would fail the same way, so waiting does not help; only a new stamp does.
    if (fresh == *watch.failed_stamp) return false;
    failed_at = watch.failed_at;
  }
  const SystemTime now = state.now();
  // A clock that went back since the failure says nothing about how long ago it was.
  if (now < *failed_at) return false;
  return now - *failed_at >= kReloadRetryDelay;
}

namespace {

void clear_changed_since(const GraphState& state) {
  {
    std::shared_lock lock(state.reload_watch().mu);
    // Looks under a shared lock first, so the usual case of an unchanged file needs no exclusive
    // lock on each call.
    if (!state.reload_watch().value.changed_since) return;
  }
  std::unique_lock lock(state.reload_watch().mu);
  state.reload_watch().value.changed_since.reset();
}

void note_changed_while_dirty(const GraphState& state) {
  {
    std::shared_lock lock(state.reload_watch().mu);
    if (state.reload_watch().value.changed_since) return;
  }
  const SystemTime since = state.now();
  {
    std::unique_lock lock(state.reload_watch().mu);
    ReloadWatch& watch = state.reload_watch().value;
    // Another thread may have set the time between the two locks. The first one wins, which keeps
    // the earliest time and logs the warning once.
    if (watch.changed_since) return;
    watch.changed_since = since;
  }
  log::event(log::Level::Warn, kGraphReloadTarget,
             "the served graph file changed on disk while this server has unsaved changes; not "
             "re-reading (save_graph_as keeps them, reload_graph(discard_unsaved=true) drops them)",
             {{"since", utc_timestamp(since)}});
}

}  // namespace

// Runs from cheap to costly: stat the file, compare stamps, and pass the gate only when a re-read
// looks due. Unsaved changes always win over the file on disk, and then the change is merely noted
// for the warning.
void refresh_served_file(const GraphState& state) {
  std::optional<ServedSnapshot> snapshot = served_snapshot(state);
  if (!snapshot) return;
  std::optional<GraphFingerprint> fresh = stat_served_graph(snapshot->watched_path);
  if (!fresh) return;
  if (*fresh == snapshot->stamp) {
    // The stamp matches again, so a change noted earlier while dirty no longer applies.
    clear_changed_since(state);
    return;
  }
  if (snapshot->dirty) {
    note_changed_while_dirty(state);
    return;
  }
  // Asked before the gate, so calls arriving during the retry delay return at once and do not
  // queue.
  if (!served_file_changed(state, *fresh)) return;

  // One re-read at a time; whoever waited here finds the graph already re-read.
  RefreshGate::Hold gate(state.refresh_gate());
  // Everything learned before the wait may be out of date, so both the snapshot and the stamp are
  // taken again and all the tests repeated.
  snapshot = served_snapshot(state);
  if (!snapshot) return;
  fresh = stat_served_graph(snapshot->watched_path);
  if (!fresh) return;
  if (*fresh == snapshot->stamp || snapshot->dirty || !served_file_changed(state, *fresh)) return;

  log::event(log::Level::Info, kGraphReloadTarget,
             "re-reading the served graph (the file on disk changed)",
             {{"path", snapshot->watched_path}});
  try {
    // Writes do not pass the gate: the graph is replaced only if it is still the clean graph
    // this re-read was decided for, so a write committed during the open is never lost.
    const OpenGraphResult result =
        open_graph_path(state, snapshot->watched_path, std::nullopt,
                        InstallCondition{true, snapshot->load_count});
    // Not treated as a failure: no failed stamp is recorded, so the next call is free to decide
    // anew.
    if (!result.installed) {
      log::event(log::Level::Debug, kGraphReloadTarget,
                 "the served graph changed during the re-read; keeping it",
                 {{"path", snapshot->watched_path}});
    }
  } catch (const quillet::Error& e) {
    const SystemTime failed_at = state.now();
    {
      std::unique_lock lock(state.reload_watch().mu);
      ReloadWatch& watch = state.reload_watch().value;
      watch.last_error = e.message();
      watch.failed_at = failed_at;
      // This is the stamp seen before the read. If the file was replaced while the read was
      // failing, the next stat differs from it and a retry becomes possible after the delay.
      watch.failed_stamp = *fresh;
    }
    log::event(log::Level::Warn, kGraphReloadTarget,
               "re-reading the served graph failed; still serving the previously loaded graph",
               {{"error", e.message()}});
  }
}

// ---- staleness --------------------------------------------------------------------------------

namespace {

// Must match the wording of the engine's message. If the two differ, no version is found and the
// general reload warning is given.
constexpr std::string_view kNewerContainerPhrase = "File uses .tvx container version ";

// The container version the engine's refusal of a newer file names, when it fits 32 bits.
std::optional<std::uint32_t> newer_container_version(std::string_view error) {
  // Reads the digits right after the phrase: "version 7, ..." gives 7, while "version x" has no
  // digits and gives nothing.
  const std::size_t at = error.find(kNewerContainerPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = error.substr(at + kNewerContainerPhrase.size());
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the number is.
    // 4294967295 is accepted and 4294967296 is not.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Gives at most one warning, by rank: a failed workspace rebuild first, then a failed re-read,
// then a change seen while there were unsaved changes. It takes both locks in turn, so callers
// must not hold either of them.
std::optional<std::string> served_file_warning(const GraphState& state) {
  const SystemTime now = state.now();
  if (std::optional<LastRebuildFailure> failure = state.last_rebuild_failure()) {
    return fmt::format(
        "WARNING: workspace graph rebuild failed {} ago ({} consecutive failure(s)) — the active "
        "graph is STALE relative to the filesystem. Error: {}",
        ago_text(failure->failed_at, now), failure->failures, failure->error);
  }
  // Copies just the fields the texts need, so the formatting below runs without the lock.
  ReloadWatch watch;
  {
    std::shared_lock lock(state.reload_watch().mu);
    const ReloadWatch& held = state.reload_watch().value;
    watch.last_error = held.last_error;
    watch.failed_at = held.failed_at;
    watch.changed_since = held.changed_since;
  }
  // A recorded failure hides the unsaved-changes warning; that one appears only when no failure is
  // on record.
  if (!watch.last_error || !watch.failed_at) {
    if (!watch.changed_since) return std::nullopt;
    return fmt::format(
        "WARNING: the served graph file changed on disk at {} ({} ago) while this server has "
        "unsaved changes, so it was NOT re-read — save_graph will refuse. save_graph_as to "
        "another path keeps your work; reload_graph(discard_unsaved=true) drops it and serves "
        "the file on disk.",
        utc_timestamp(*watch.changed_since), ago_text(*watch.changed_since, now));
  }
  // A file from a newer version cannot be read by trying again, so this text asks for a restart
  // where the general one only reports the error.
  if (std::optional<std::uint32_t> version = newer_container_version(*watch.last_error)) {
    std::string loaded = "load";
    {
      std::shared_lock lock(state.served().mu);
      if (state.served().value.has_graph()) loaded = utc_timestamp(state.served().value.built_at);
    }
    return fmt::format(
        "WARNING: the graph file on disk was written by a newer tovlex (container v{}); this "
        "server runs {} — restart it to serve the new file. Serving the snapshot loaded at {} "
        "(the re-read failed {} ago).",
        *version, TOVLEX_VERSION, loaded, ago_text(*watch.failed_at, now));
  }
  return fmt::format(
      "WARNING: graph reload failed {} ago — the active graph is STALE relative to the file on "
      "disk. Error: {}.",
      ago_text(*watch.failed_at, now), *watch.last_error);
}

// Takes the text by value and hands it back, unchanged when there is nothing to warn about.
std::string append_served_file_warning_text(const GraphState& state, std::string text) {
  if (std::optional<std::string> warning = served_file_warning(state)) {
    text.append("\n\n");
    text.append(*warning);
  }
  return text;
}

// Does the same in place and also stores the warning in `identity`, so it is available apart from
// the text. The text is appended first, because the move then empties the local copy.
void append_served_file_warning(const GraphState& state, std::string& text,
                                CypherIdentity& identity) {
  std::optional<std::string> warning = served_file_warning(state);
  if (!warning) return;
  text.append("\n\n");
  text.append(*warning);
  identity.rebuild_warning = std::move(warning);
}

}  // namespace tovlex::mcp_server

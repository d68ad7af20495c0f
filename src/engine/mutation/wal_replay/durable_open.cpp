#include "engine/mutation/wal_replay/durable_open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/id_key_form.h"
#include "engine/graph/dir_graph/cdc_capture.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/mutation/wal_replay/replay_driver.h"
#include "engine/session/wal_mended_texts.h"
#include "engine/util/deferred_warnings.h"
#include "engine/util/error.h"

namespace tovlex::durable {

namespace {

constexpr const char* kDiscardAdvice =
    "or move the sidecar aside first to deliberately discard those commits.";

[[noreturn]] void fail_read(const std::string& log, const EngineError& e) {
  throw DurableOpenError(
      DurableOpenErrorKind::Io,
      fmt::format("failed to read the write-ahead log at '{}': {}", log, e.message()));
}

}  // namespace

void check_unique_identities(const DirGraph& g) {
  absl::flat_hash_set<wal_replay::NodeKey, wal_replay::ReplayKeyHash> seen;
  PinGuard pin = g.backend.pin_reads();
  NodeIndexIter it = g.backend.node_indices();
  while (std::optional<std::uint32_t> node = it.next()) {
    std::optional<std::pair<std::string, Value>> ident =
        g.backend.node_type_and_id(*node, g.interner);
    if (!ident) continue;
    // Ids compared in their one form: a durable graph keeps one node per id as lookups see it.
    if (!seen.insert(wal_replay::NodeKey{ident->first, id_key_form(ident->second)}).second) {
      throw DurableOpenError(
          DurableOpenErrorKind::Refused,
          fmt::format("duplicate logical node identity in type '{}' with id {}; durability "
                      "requires one node per exact (primary type, id). Open non-durably and "
                      "assign distinct identities or remove duplicates before enabling "
                      "durability",
                      ident->first, ident->second.to_display_string()));
    }
  }
}

std::optional<DurableAttachment> open_durable_wal(Arc<DirGraph>& slot, const std::string& path,
                                                  DurabilityLevel level) {
  const std::string log = wal::sidecar_path(path);
  const std::uint64_t checkpoint = slot->checkpoint_lsn;
  // The checkpoint a log begun now extends: the one this graph was read from, or no file for a
  // graph made at a path that holds none.
  std::optional<StateId> base = slot->history.read_checkpoint(slot->lineage_id, slot->change_counter);
  if (struct stat st {}; !base && ::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    base = StateId::no_file();

  if (level == DurabilityLevel::Off) {
    std::vector<wal::WalFrame> frames;
    try {
      frames = wal::open_validated_at(log);
    } catch (const EngineError& e) {
      throw DurableOpenError(DurableOpenErrorKind::Io, e.message());
    }
    for (const wal::WalFrame& frame : frames) {
      if (frame.lsn <= checkpoint) continue;
      throw DurableOpenError(
          DurableOpenErrorKind::Refused,
          fmt::format("the write-ahead log at '{}' holds commits this checkpoint does not "
                      "contain, and durability level 'off' would neither replay them nor keep "
                      "them — the next checkpoint would truncate the log and the commits would "
                      "be gone. Open with level 'full' or 'normal' to replay and continue the "
                      "log, {}",
                      log, kDiscardAdvice));
    }
    return std::nullopt;
  }

  if (const RecordingGraph* w = slot->backend.as_recording(); w != nullptr && w->durable) {
    throw DurableOpenError(
        DurableOpenErrorKind::Refused,
        "this graph is already wrapped for durable capture, which means another durable owner "
        "(a durable graph handle, or a Session) holds it. Two owners over one write-ahead log "
        "interleave their log-sequence numbers and each checkpoint invalidates the other's "
        "replay gate, so the second open is refused. Take a non-durable snapshot for reads, or "
        "hand ownership over instead of duplicating it.");
  }
  check_unique_identities(*slot);

  wal::Recovery recovery;
  try {
    recovery = wal::recover_for_open(log);
  } catch (const EngineError& e) {
    fail_read(log, e);
  }

  wal_replay::ReplayOutcome outcome;
  try {
    outcome = wal_replay::replay_wal(slot, recovery.frames, checkpoint);
  } catch (const wal_replay::ReplayRefused& refused) {
    throw DurableOpenError(DurableOpenErrorKind::Replay, refused.what());
  } catch (const EngineError& e) {
    throw DurableOpenError(DurableOpenErrorKind::Replay, e.message());
  }
  if (outcome.graph) check_unique_identities(*outcome.graph);
  for (std::string& warning : wal::mended_frame_warnings(recovery.frames, checkpoint))
    defer_warning(std::move(warning));

  // A log of frames the checkpoint holds every one of, begun over another checkpoint (the one
  // this checkpoint was saved on, by a writer that died before it emptied its log), goes on as a
  // log of this checkpoint: emptied to a header that names it.
  const bool rebase =
      !recovery.frames.empty() && !(recovery.identity.base == base) &&
      std::all_of(recovery.frames.begin(), recovery.frames.end(),
                  [&](const wal::WalFrame& frame) { return frame.lsn <= checkpoint; });
  DurableAttachment attachment;
  try {
    attachment.appender = wal::FileWalAppender::open_for_append(
        log, static_cast<std::uint8_t>(2 - static_cast<int>(level)),
        std::move(recovery.identity), base);
    if (rebase) attachment.appender->reset_file(base);
  } catch (const EngineError& e) {
    throw DurableOpenError(
        DurableOpenErrorKind::Io,
        fmt::format("failed to open the write-ahead log at '{}': {}", log, e.message()));
  }

  const bool replayed = outcome.graph != nullptr;
  if (outcome.graph) slot = std::move(outcome.graph);
  DirGraph& g = DirGraph::make_writable(slot);
  g.change_counter += 1;
  // Without a frame replayed the graph still holds the checkpoint it was read from.
  if (!replayed) g.history.keep(g.lineage_id, g.change_counter);
  if (RecordingGraph* w = g.backend.recording_mut()) {
    // What was captured before this owner took over is in the file or the log already.
    w->take_records();
  }
  RecordingGraph::wrap(g.backend);
  g.backend.recording_mut()->durable = true;
  // The checkpoint and the replayed log hold the metadata as it is now.
  g.logged_node_type_metadata = g.node_type_metadata;
  // A touched relationship group remembers its members as they were, so a commit that keeps
  // them logs its vectors as a patch against that state.
  g.backend.recording_mut()->node_rows = true;
  attachment.next_lsn = outcome.last_lsn + 1;
  attachment.warnings = std::move(outcome.warnings);
  return attachment;
}

void sync_and_mark(session::WalAppender& appender, std::uint64_t next_lsn, DirGraph& g) {
  appender.sync();
  g.checkpoint_lsn = next_lsn == 0 ? 0 : next_lsn - 1;
  g.synced_wal_path = appender.path();
}

void checkpoint_reset(session::WalAppender& appender, DirGraph& g,
                      const std::optional<StateId>& base) {
  // What is still captured is in the saved file now; a running change log takes it as events.
  cdc::publish_captured_changes(g, take_captured_records(g.backend));
  appender.reset_file(base);
}

}  // namespace tovlex::durable

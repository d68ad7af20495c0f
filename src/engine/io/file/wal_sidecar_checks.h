// The write-ahead-log checks of a save: a save must never strand logged commits.
//
// A save writes a checkpoint stamp into the file; a later durable open replays every logged
// frame above that stamp. Saving over a path whose log holds newer frames would therefore replay
// them back over the saved state, and the checks below refuse that. A destination log whose
// frames the destination already contains is emptied (and kept open for a durable save-as).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/state_history.h"
#include "engine/session/wal_log.h"
#include "engine/util/error.h"
#include "engine/util/arc.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_file {

// The checkpoint stamp recorded in the graph file at `path`; 0 when there is none (no file).
// Read failures are thrown as "{action} '{path}': {cause}".
std::uint64_t destination_checkpoint_lsn(const std::string& path);

// What the checkpoint at a graph path says of itself: its identity, the identity of the state it
// was written on (none when not known), and its log-sequence stamp.
struct CheckpointMark {
  std::optional<StateId> id;
  std::optional<StateId> parent;
  std::uint64_t lsn = 0;
};

// The mark of the graph file or disk graph directory at `path`; the mark of no file
// (StateId::no_file()) when nothing is there, and an empty mark when it cannot be read (the read
// that matters names the failure itself).
CheckpointMark checkpoint_mark_at(const std::string& path) noexcept;

// Whether a log whose header names `base` and that holds `frames` extends the checkpoint `mark`:
// - a named base extends the checkpoint of that identity (StateId::no_file(): a path that holds
//   no file), and the checkpoint its own writer saved next on it, as long as the log holds
//   nothing past that checkpoint's stamp (a crash between a save and the emptying of its log
//   leaves that pair; a checkpoint that names no parent was written on no file);
// - a log naming no checkpoint (written by an older release) extends a checkpoint its frames go
//   on from: its first frame is at most one past the checkpoint's stamp. A log begun over
//   another file of the same stamp cannot be told from it, and replays over it as it did.
bool log_extends(const std::optional<StateId>& base, const std::vector<wal::WalFrame>& frames,
                 const CheckpointMark& mark);

// When the write-ahead log beside `graph_path` was begun over another checkpoint than the one
// the path holds now (the file was replaced: a backup moved over it, a copy written over it, or
// removed), its commits belong to no state of this path and are never replayed: the log is moved
// aside, beside itself, under a name of its own, and a warning naming that name is deferred (see
// deferred_warnings.h) and returned. While a live writer holds the path the log is its own and
// stays where it is (its writer's next save meets the changed file). Nothing for a log that
// extends the checkpoint, for no log, or a log that cannot be read (its readers name that).
std::optional<std::string> set_aside_foreign_log(const std::string& graph_path,
                                                 const CheckpointMark& mark);
std::optional<std::string> set_aside_foreign_log(const std::string& graph_path);

// The refusal of a write in front of the log `log`, whose commits its destination lacks.
EngineError dead_writer_log_refusal(const std::string& log);

// Refuses (dead_writer_log_refusal) when the write-ahead log beside `destination` holds
// commits above the destination's checkpoint stamp; reads only, never creates or empties it.
// The log's frames (none when there is no log).
std::vector<wal::WalFrame> refuse_log_ahead_of(const std::string& destination);

// Prepares the log beside `destination`: refuses when it holds frames newer than the
// destination's own stamp, otherwise empties it. With a level code (1 'normal', 2 'full') the
// emptied log stays open and is returned; without one it is closed (none returned). Refusals
// and failures are thrown as FileIo errors (refusals of kind invalid data).
std::unique_ptr<wal::FileWalAppender> check_destination_wal(const std::string& destination,
                                                            std::optional<std::uint8_t> level);

// Before a save of `slot` to `destination`: when the graph's synced-log note names the
// destination's log, the save checkpoints that log and must contain all of its frames;
// otherwise the destination's log is prepared as above, retaining none. The note is consumed.
void check_wal_before_save(Arc<DirGraph>& slot, const std::string& destination);

}  // namespace tovlex::graph_file

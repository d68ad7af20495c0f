// Replay of the log frames written after a checkpoint, onto a private copy of the loaded graph.
//
// The loaded graph is never changed: the frames are checked, folded into one plan and applied
// to a copy, so a refused replay leaves the caller with the graph exactly as loaded (and the log
// untouched, since only the later append open writes to it). A record kind this build cannot
// apply refuses the replay with a sentence naming its frame and kind; nothing is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/mutation/wal_replay/apply_records.h"
#include "engine/session/wal_log.h"
#include "engine/util/arc.h"

namespace tovlex::wal_replay {

struct ReplayOutcome {
  // Null: nothing to apply, keep the loaded graph.
  Arc<DirGraph> graph;
  // The largest of the checkpoint and the sequence numbers of the frames above it.
  std::uint64_t last_lsn = 0;
  // What the recovered graph left out (a logged declaration its data breaks), one sentence each.
  std::vector<std::string> warnings;
};

// Throws ReplayRefused.
ReplayOutcome replay_wal(const Arc<DirGraph>& graph, const std::vector<wal::WalFrame>& frames,
                         std::uint64_t checkpoint_lsn);

// The name of a record kind as refusals show it.
std::string_view record_kind_name(std::uint32_t variant_index) noexcept;

}  // namespace tovlex::wal_replay

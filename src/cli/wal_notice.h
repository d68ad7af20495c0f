// What the command line says about a write-ahead log beside a graph file that holds commits the
// file does not: the command line attaches no log, so it answers from the checkpoint (and says
// so) and refuses to save over it (naming the writer that left the commits and what to do).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/io/file/writer_lease.h"

namespace tovlex::cli {

// A line on standard error when the log beside `path` holds commits newer than `checkpoint`:
// this command answers from the checkpoint alone. An unreadable log says nothing here.
void warn_if_checkpoint_behind_log(const std::string& path, std::uint64_t checkpoint);

// Refuses (an I/O error, as the open's other refusals) when the log beside `path` holds commits
// newer than `checkpoint`: a save would strand them behind a newer checkpoint. `ended` is the
// writer that left them, as read before this command took any lease; `holds_lease` says that
// this command holds the lease now, so the owner record names this command, not a writer.
void refuse_if_log_ahead(const std::string& path, std::uint64_t checkpoint,
                         const std::optional<WriterLeaseHolder>& ended, bool holds_lease);

}  // namespace tovlex::cli

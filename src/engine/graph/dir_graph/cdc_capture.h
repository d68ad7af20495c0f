// Turning change capture on and off for a graph, its status, and what a commit publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/graph/dir_graph/cdc_log.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"

namespace tovlex::cdc {

// The graph's log status, or nothing while capture is off.
std::optional<CdcStatus> change_capture_status(const DirGraph& graph);

// Starts capture (a new log with the next epoch, the backend wrapped for capture) or
// reconfigures the running log in place. Refusals are InvalidArgument and change nothing.
CdcStatus enable_change_capture(DirGraph& graph, std::optional<std::uint64_t> capacity,
                                EnrichmentMode enrichment);

// Stops capture: the hand-off record takes the log's end, the log is let go and a capture wrapper
// that serves no write-ahead log is removed. True when capture was on.
bool disable_change_capture(DirGraph& graph);

// The hand-off record a save writes: the live log's end while capture is on, else the record
// the graph holds.
std::optional<CdcHandoff> cdc_handoff_for_save(const DirGraph& graph);

// A captured property list with its keys resolved to names, in list order; a key the interner
// does not hold is left out.
ImageProperties collect_events(std::span<const KeyValue> pairs, const StringInterner& interner);

// The change events of one commit's captured mutations, read against the graph as it stands at
// the commit (sequence numbers not yet given). An element touched several times gives one event,
// placed where it was last touched, with the before-image of its first change; one the commit
// created stays a create, one it removed reports the delete alone.
std::vector<ChangeEvent> derive_change_events(std::span<const CapturedMutation> captured,
                                              const DirGraph& graph, bool before_captured);

// Publishes a commit's captured mutations into the graph's log (nothing without a log).
void publish_captured_changes(const DirGraph& graph, std::span<const CapturedMutation> captured);

}  // namespace tovlex::cdc

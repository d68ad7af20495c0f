/*
 * Switches change data capture on and off for a graph and feeds its log. Enabling puts a recording
 * wrapper around the backend and attaches a log; publishing turns captured mutations into events
 * for that log; disabling removes both and leaves a handoff with the log's last position, which a
 * save can still store.
 */
#include "engine/graph/dir_graph/cdc_capture.h"

#include <string>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::cdc {

std::optional<CdcStatus> change_capture_status(const DirGraph& graph) {
  if (!graph.cdc_log) return std::nullopt;
  return graph.cdc_log->status();
}

CdcStatus enable_change_capture(DirGraph& graph, std::optional<std::uint64_t> capacity,
                                EnrichmentMode enrichment) {
  // Looks beneath any wrapper, so a recording layer cannot hide a disk graph. All argument checks
  // precede the first change, so a refused call leaves the graph as it was.
  if (graph.backend.innermost().kind() == GraphBackend::Kind::Disk) {
    throw EngineError::invalid_argument(
        "change data capture is not supported for storage='disk'. A disk graph commits by "
        "publishing an immutable generation, so its change boundary is that publish rather than "
        "the per-mutation write capture this stream is derived from — enabling here would report "
        "a stream that silently missed writes. Use an in-memory or mapped graph for change data "
        "capture.");
  }
  // Only an omitted capacity gets the default; an explicit 0 is refused below.
  const std::uint64_t cap = capacity.value_or(kDefaultCdcCapacity);
  if (cap == 0) {
    throw EngineError::invalid_argument(
        "change-data-capture capacity must be at least 1 event; a capacity of 0 would evict every "
        "event before a consumer could read it.");
  }
  if (cap > kMaxCdcCapacity) {
    throw EngineError::invalid_argument(fmt::format(
        "change-data-capture capacity {} exceeds the maximum of {} events. The log is held in "
        "memory, so its bound is a memory bound; keep a retention window a consumer can actually "
        "catch up across, not an unbounded one.",
        cap, kMaxCdcCapacity));
  }
  CdcStatus status;
  if (graph.cdc_log) {
    // Snapshots of the graph share the log: they keep the settings they saw.
    if (graph.cdc_log.use_count() > 1) graph.cdc_log = graph.cdc_log->clone();
    status = graph.cdc_log->reconfigure(cap, enrichment);
  } else {
    RecordingGraph::wrap(graph.backend);
    graph.cdc_log = std::make_shared<CdcLog>(cap, enrichment);
    status = graph.cdc_log->status();
  }
  // Runs for a new and a reconfigured log alike, so moving from Full to another mode also clears
  // the flag on the existing wrapper.
  if (RecordingGraph* w = graph.backend.recording_mut())
    w->change_capture = enrichment == EnrichmentMode::Full;
  return status;
}

bool disable_change_capture(DirGraph& graph) {
  // The position has to be taken before the log is released below. If capture was already off, an
  // earlier handoff is kept.
  if (std::optional<CdcStatus> status = change_capture_status(graph))
    graph.cdc_handoff = CdcHandoff{status->epoch, status->current};
  const bool was_enabled = static_cast<bool>(graph.cdc_log);
  // Releases only this graph's share; a snapshot holding the same log keeps it.
  graph.cdc_log.reset();
  if (RecordingGraph* w = graph.backend.recording_mut()) {
    w->change_capture = false;
    graph.backend.unwrap_recording();
  }
  return was_enabled;
}

std::optional<CdcHandoff> cdc_handoff_for_save(const DirGraph& graph) {
  // A live log takes precedence, as the stored handoff may date from an earlier disable.
  if (std::optional<CdcStatus> status = change_capture_status(graph))
    return CdcHandoff{status->epoch, status->current};
  return graph.cdc_handoff;
}

void publish_captured_changes(const DirGraph& graph, std::span<const CapturedMutation> captured) {
  if (!graph.cdc_log || captured.empty()) return;
  const bool full = graph.cdc_log->enrichment() == EnrichmentMode::Full;
  std::vector<ChangeEvent> events = derive_change_events(captured, graph, full);
  // Captured mutations may yield no events, and then the log is not touched.
  if (!events.empty()) graph.cdc_log->publish(std::move(events));
}

}  // namespace tovlex::cdc

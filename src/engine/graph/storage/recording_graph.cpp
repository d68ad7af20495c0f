/*
 * Keeps an ordered list of captured changes for a wrapped backend, plus a map from each captured
 * element to the positions of its first and last record. The note functions read the wrapped
 * backend's present state, so they must run before the change they describe. Map positions are
 * indexes into the record list, so whatever shortens or empties the list must adjust the map and
 * the removal log too. take_records closes a capture window, rollback_capture returns to an
 * earlier point in it, and the carry functions copy the state to another backend.
 */
#include "engine/graph/storage/recording_graph.h"

#include "engine/graph/storage/log_capture.h"

#include <algorithm>

#include "engine/util/error.h"

namespace tovlex {

void RecordingGraph::wrap(GraphBackend& backend) {
  // Wrapping twice would put an empty recorder in front of the one that already holds records.
  if (backend.kind() == GraphBackend::Kind::Recording) return;
  backend = GraphBackend::recording(std::move(backend));
}

// The map must be emptied along with the records: an entry left over would make node_before_image
// withhold the image in the next window.
std::vector<CapturedMutation> RecordingGraph::take_records() {
  // Erasing entry by entry keeps the table's room for the next window's captures.
  absl::erase_if(captured, [](const auto&) { return true; });
  pending_image.reset();
  entry_log.clear();
  std::vector<CapturedMutation> out = std::move(records);
  records.clear();
  return out;
}

void restore_recording(GraphBackend& backend, std::optional<CaptureState> saved) {
  if (!saved) {
    backend.unwrap_recording();
    return;
  }
  RecordingGraph::wrap(backend);
  RecordingGraph* w = backend.recording_mut();
  if (!w)
    throw InternalError("wrap_for_capture",
                        "internal error: entered unreachable code: wrap_for_capture must install "
                        "a recording wrapper");
  w->restore_capture_state(std::move(*saved));
}

// Copies the whole state, records and map included, and replaces whatever `to` had captured;
// `from` keeps its own. A wrapper that is not durable is passed over here but carried by
// carry_change_capture.
void carry_log_capture(const GraphBackend& from, GraphBackend& to) {
  const RecordingGraph* w = from.as_recording();
  if (w == nullptr || !w->durable) return;
  RecordingGraph::wrap(to);
  to.recording_mut()->restore_capture_state(w->capture_state());
}

void carry_change_capture(const GraphBackend& from, GraphBackend& to) {
  const RecordingGraph* w = from.as_recording();
  if (w == nullptr) return;
  RecordingGraph::wrap(to);
  to.recording_mut()->restore_capture_state(w->capture_state());
}

std::vector<CapturedMutation> take_captured_records(GraphBackend& backend) {
  RecordingGraph* w = backend.recording_mut();
  if (!w) return {};
  return w->take_records();
}

void RecordingGraph::rollback_capture(std::uint64_t count) {
  if (records.size() >= count) records.resize(count);
  pending_image.reset();
  // Entries first captured at or after `count` go before the last positions are repaired, so every
  // remaining first position is below `count`. With count 5, an entry (6, 8) is dropped and (2, 7)
  // becomes (2, 2).
  absl::erase_if(captured, [&](const auto& e) { return e.second.first >= count; });
  for (auto& [key, pos] : captured)
    if (pos.second >= count) pos.second = pos.first;
  // Entries removed since then come back, newest removal first, with what they held then.
  while (!entry_log.empty() && entry_log.back().removed_at >= count) {
    const CaptureEntryRemoval r = entry_log.back();
    entry_log.pop_back();
    // An entry that began at or after `count` did not exist at that point, so it stays removed.
    // With count 5, a logged removal with first 2 and last 6 comes back as (2, 2).
    if (r.first >= count) continue;
    captured.try_emplace(CaptureKey{static_cast<std::uint8_t>(r.kind), r.index}, r.first,
                         r.last < count ? r.last : r.first);
  }
}

void RecordingGraph::node_identity(std::uint32_t i, bool after_inline_insert) {
  if (!durable) return;
  auto type = inner.node_type_of(i);
  auto id = inner.node_id(i);
  if (!type || !id) return;
  // The id and type are stored by value, so the record can still name the node after the graph has
  // changed.
  records.emplace_back(capture::NodeTouched{std::move(*id), *type, i, after_inline_insert});
}

void RecordingGraph::note_node_change(std::uint32_t i) {
  node_identity(i, false);
  std::optional<BeforeImage> image = node_before_image(i);
  // The position is that of the record appended next, so this must follow node_identity. With 4
  // records and a durable wrapper, the identity lands at 4 and the change at 5; noting 4 would
  // make captured_image find a record without an image.
  if (image) set_capture_entry(kCaptureNode, i, records.size());
  records.emplace_back(capture::NodeCreated{i, true, std::move(image)});
}

void RecordingGraph::note_node_labels_changed(std::uint32_t i) {
  node_identity(i, false);
  std::optional<BeforeImage> image = node_before_image(i);
  if (image) set_capture_entry(kCaptureNode, i, records.size());
  records.emplace_back(capture::NodeLabelsChanged{i, std::move(image)});
}

std::optional<BeforeImage> RecordingGraph::node_before_image(std::uint32_t i) {
  if (!change_capture || captured.contains(CaptureKey{kCaptureNode, i})) return std::nullopt;
  std::optional<NodeView> view = inner.node_view(i);
  if (!view) return std::nullopt;
  // A stashed image is used up by this call even when it belongs to another element; in that case
  // the image is read from the live node below.
  if (pending_image) {
    auto [kind, index, image] = std::move(*pending_image);
    pending_image.reset();
    if (kind == kCaptureNode && index == i) return std::move(image);
  }
  return BeforeImage{view->properties(), std::nullopt, view->title()};
}

// Does not mark the edge as captured. Until set_capture_entry is called for it, a further call
// gives an image again.
std::optional<BeforeImage> RecordingGraph::edge_before_image(std::uint32_t e) const {
  if (!change_capture || captured.contains(CaptureKey{kCaptureEdge, e})) return std::nullopt;
  if (!inner.edge_endpoints(e)) return std::nullopt;
  const EdgeData* d = inner.edge_record(e);
  if (!d) return std::nullopt;
  return BeforeImage{std::vector<KeyValue>(d->properties.begin(), d->properties.end()),
                     std::nullopt, Value::null()};
}

std::optional<BeforeImage> RecordingGraph::captured_image(std::uint8_t kind,
                                                          std::uint32_t index) const {
  auto it = captured.find(CaptureKey{kind, index});
  if (it == captured.end() || it->second.first >= records.size()) return std::nullopt;
  // Record kinds without a `before` field, such as NodeTouched, give none; the choice is made at
  // compile time for each kind.
  return std::visit(
      [](const auto& r) -> std::optional<BeforeImage> {
        if constexpr (requires { r.before; }) return r.before;
        return std::nullopt;
      },
      records[it->second.first]);
}

// A repeated capture moves only the last position: 3 and then 9 gives (3, 9). The first must stay,
// since captured_image reads the before-image there.
void RecordingGraph::set_capture_entry(std::uint8_t kind, std::uint32_t index,
                                       std::uint64_t position) {
  auto [it, inserted] = captured.try_emplace(CaptureKey{kind, index}, position, position);
  if (!inserted) it->second.second = position;
}

void RecordingGraph::remove_capture_entry(std::uint8_t kind, std::uint32_t index) {
  if (!change_capture) return;
  auto it = captured.find(CaptureKey{kind, index});
  if (it == captured.end()) return;
  // The current record count dates the removal, and rollback_capture compares it with its target
  // to decide whether to undo it. The entry is logged before the erase because its positions are
  // read through `it`.
  entry_log.push_back({kind, index, records.size(), it->second.first, it->second.second});
  captured.erase(it);
}

void RecordingGraph::note_edge(std::uint32_t e) {
  if (!durable) return;
  auto ends = inner.edge_endpoints(e);
  const EdgeData* d = ends ? inner.edge_record(e) : nullptr;
  if (!d) return;
  note_edge_endpoints(ends->first, ends->second, d->connection_type);
}

void RecordingGraph::note_edge_endpoints(std::uint32_t source, std::uint32_t target,
                                         InternedKey type) {
  if (!durable) return;
  auto source_type = inner.node_type_of(source);
  auto target_type = inner.node_type_of(target);
  auto source_id = inner.node_id(source);
  auto target_id = inner.node_id(target);
  if (!source_type || !target_type || !source_id || !target_id) return;
  capture::RelationshipGroupTouched rec{{},          std::move(*source_id), std::move(*target_id),
                                        type,        *source_type,          *target_type,
                                        source,      target};
  // The group's members are gathered only with node_rows on; otherwise the record carries the
  // endpoints and an empty member list.
  if (node_rows) {
    PinGuard pin = inner.pin_reads();
    EdgeCursor c = inner.edges_directed(source, Direction::Outgoing);
    while (auto ref = c.next()) {
      // Parallel relationships are all kept, as long as both target and type match.
      if (ref->target != target || ref->connection_type != type) continue;
      const EdgeData* d = ref->data ? ref->data : inner.edge_record(ref->edge);
      std::vector<KeyValue> props;
      if (d) props.assign(d->properties.begin(), d->properties.end());
      rec.prior_members.push_back(GroupMember{ref->edge, std::move(props)});
    }
    // Sorting by slot makes the list independent of the order in which the cursor yields edges:
    // slots 9 and 4 are recorded as 4, 9.
    std::sort(rec.prior_members.begin(), rec.prior_members.end(),
              [](const GroupMember& a, const GroupMember& b) { return a.edge < b.edge; });
  }
  records.emplace_back(std::move(rec));
}

}  // namespace tovlex

// From one commit's captured mutations to its change events.
//
// Each node or relationship the commit created or changed becomes one event, placed where the
// element was last touched, with its after-image read from the graph as it stands at the commit
// and the before-image the wrapper took at the first change. A removal becomes a delete event
// with the identity and before-image the wrapper took before the element went; the earlier event
// of an element created or changed and then removed in the same commit is dropped (its slot holds
// nothing at the commit), so such an element reports the delete alone. Changes outside nodes and
// relationships (declarations, embedding stores) publish no event.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/cdc_capture.h"
#include "engine/util/error.h"

namespace tovlex::cdc {

ImageProperties collect_events(std::span<const KeyValue> pairs, const StringInterner& interner) {
  ImageProperties out;
  out.reserve(std::max<std::size_t>(pairs.size(), 4));
  for (const auto& [key, value] : pairs) {
    if (const std::string* name = interner.find(key)) out.emplace_back(*name, value);
  }
  return out;
}

namespace {

// One element of the commit: a removal with its finished event, or an element added or changed
// (its state is read from the graph once, however often the commit touched it).
struct CdcPendingElement {
  std::optional<ChangeEvent> removal;
  std::uint32_t index;  // backend slot
  bool node;
  bool existed;
  std::optional<BeforeImage> before;
};

// The name of a type key. Every type of a node or relationship the graph holds is interned, so
// a key without a name is a broken invariant.
std::string cdc_key_text(InternedKey key, const StringInterner& interner) {
  const std::string* name = interner.find(key);
  if (name == nullptr) {
    throw InternalError("derive_change_events",
                        fmt::format("InternedKey {} not found in StringInterner ({} entries)",
                                    key.value, interner.size()));
  }
  return *name;
}

// A node's labels begin with its type; a before-image may hold its other labels only.
void cdc_type_label_first(std::vector<std::string>& labels, const std::string& node_type) {
  if (node_type.empty() || (!labels.empty() && labels.front() == node_type)) return;
  std::erase(labels, node_type);
  labels.insert(labels.begin(), node_type);
}

NodeImage cdc_node_before(const BeforeImage& image, const std::string& node_type,
                          const StringInterner& interner) {
  NodeImage out;
  out.title = image.title;
  out.properties = collect_events(image.properties, interner);
  if (image.labels) out.labels = *image.labels;
  cdc_type_label_first(out.labels, node_type);
  return out;
}

// The node's identity and after-image at the commit; false when the slot holds no node.
bool cdc_fill_node(NodeChange& change, const DirGraph& graph, std::uint32_t index) {
  std::optional<NodeView> view = graph.backend.node_view(index);
  std::optional<InternedKey> type = graph.backend.node_type_of(index);
  if (!view || !type) return false;
  change.node_type = cdc_key_text(*type, graph.interner);
  change.node_id = view->id();
  NodeImage after;
  after.title = view->title();
  for (InternedKey label : graph.node_labels(index))
    after.labels.push_back(cdc_key_text(label, graph.interner));
  after.properties = collect_events(view->properties(), graph.interner);
  change.after = std::move(after);
  return true;
}

bool cdc_fill_relationship(RelationshipChange& change, const DirGraph& graph, std::uint32_t e) {
  auto ends = graph.backend.edge_endpoints(e);
  const EdgeData* data = ends ? graph.backend.edge_record(e) : nullptr;
  if (data == nullptr) return false;
  auto src_type = graph.backend.node_type_of(ends->first);
  auto tgt_type = graph.backend.node_type_of(ends->second);
  auto src_id = graph.backend.node_id(ends->first);
  auto tgt_id = graph.backend.node_id(ends->second);
  if (!src_type || !tgt_type || !src_id || !tgt_id) return false;
  change.relationship_type = cdc_key_text(data->connection_type, graph.interner);
  change.src_type = cdc_key_text(*src_type, graph.interner);
  change.tgt_type = cdc_key_text(*tgt_type, graph.interner);
  change.src_id = std::move(*src_id);
  change.tgt_id = std::move(*tgt_id);
  change.after = RelationshipImage{collect_events(
      std::vector<KeyValue>(data->properties.begin(), data->properties.end()), graph.interner)};
  return true;
}

}  // namespace

std::vector<ChangeEvent> derive_change_events(std::span<const CapturedMutation> captured,
                                              const DirGraph& graph, bool before_captured) {
  const StringInterner& interner = graph.interner;
  // One entry per element still touched (or removed); an entry touched again is moved to the
  // end, leaving an empty place behind, so each element is reported where it was last touched.
  std::vector<std::optional<CdcPendingElement>> pending;
  // (node?, slot) -> position in `pending` of the element's entry.
  absl::flat_hash_map<std::pair<bool, std::uint32_t>, std::size_t> open;

  const auto touch = [&](bool node, std::uint32_t index, bool existed,
                         const std::optional<BeforeImage>& before) {
    CdcPendingElement entry{std::nullopt, index, node, existed, before};
    if (auto it = open.find(std::pair{node, index}); it != open.end()) {
      CdcPendingElement earlier = std::move(*pending[it->second]);
      pending[it->second].reset();
      // The first image holds the state before the commit; an element the commit created stays
      // created however often it changed afterwards.
      if (earlier.before) entry.before = std::move(earlier.before);
      entry.existed = earlier.existed && existed;
      it->second = pending.size();
    } else {
      open.emplace(std::pair{node, index}, pending.size());
    }
    pending.emplace_back(std::move(entry));
  };
  const auto removed = [&](ChangeEvent event) {
    event.operation = ChangeOperation::Delete;
    event.before_captured = before_captured;
    pending.emplace_back(CdcPendingElement{std::move(event), 0, false, false, std::nullopt});
  };
  for (const CapturedMutation& m : captured) {
    if (const auto* r = std::get_if<capture::NodeCreated>(&m)) {
      touch(true, r->index, r->existed, r->before);
    } else if (const auto* r = std::get_if<capture::NodeLabelsChanged>(&m)) {
      touch(true, r->index, true, r->before);
    } else if (const auto* r = std::get_if<capture::EdgeCreated>(&m)) {
      touch(false, r->index, r->existed, r->before);
    } else if (const auto* r = std::get_if<capture::NodeRemoved>(&m)) {
      const std::string type = cdc_key_text(r->node_type, interner);
      NodeChange change;
      change.node_type = type;
      change.node_id = r->id;
      if (r->before) change.before = cdc_node_before(*r->before, type, interner);
      ChangeEvent event;
      event.element = std::move(change);
      removed(std::move(event));
    } else if (const auto* r = std::get_if<capture::EdgeRemoved>(&m)) {
      RelationshipChange change;
      change.relationship_type = cdc_key_text(r->connection_type, interner);
      change.src_type = cdc_key_text(r->source_type, interner);
      change.tgt_type = cdc_key_text(r->target_type, interner);
      change.src_id = r->source_id;
      change.tgt_id = r->target_id;
      if (r->before) change.before = RelationshipImage{collect_events(r->before->properties, interner)};
      ChangeEvent event;
      event.element = std::move(change);
      removed(std::move(event));
    }
  }

  // Touched elements take their identity and after-image from the graph at the commit; one gone
  // by then (removed later in the commit) reports nothing here.
  std::vector<ChangeEvent> out;
  out.reserve(pending.size());
  for (std::optional<CdcPendingElement>& slot : pending) {
    if (!slot) continue;
    CdcPendingElement& p = *slot;
    if (p.removal) {
      out.push_back(std::move(*p.removal));
      continue;
    }
    ChangeEvent event;
    event.operation = p.existed ? ChangeOperation::Update : ChangeOperation::Create;
    // Nothing stood before a created element: its (absent) before-image is complete.
    event.before_captured = before_captured || !p.existed;
    const bool with_before = p.existed && p.before.has_value();
    if (p.node) {
      NodeChange change;
      if (!cdc_fill_node(change, graph, p.index)) continue;
      if (with_before) {
        change.before = cdc_node_before(*p.before, change.node_type, interner);
        // A change of labels records the list it found before it; an image without one belongs
        // to a commit that left the labels alone, so they are the labels at the commit.
        if (!p.before->labels) change.before->labels = change.after->labels;
      }
      event.element = std::move(change);
    } else {
      RelationshipChange change;
      if (!cdc_fill_relationship(change, graph, p.index)) continue;
      if (with_before) change.before = RelationshipImage{collect_events(p.before->properties, interner)};
      event.element = std::move(change);
    }
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace tovlex::cdc

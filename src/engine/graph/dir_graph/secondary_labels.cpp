// Secondary labels: adding and removing them, withdrawing the ontology-managed ones, and the
// per-type supertype closure derived from the declared ontology.
//
// Each label's node list stays strictly ascending: membership is a binary search, a bulk add is
// one merge. A label whose list loses its last node leaves the index, so has_labels can tell
// every reader to skip the index on graphs without labels.
#include <algorithm>
#include <iterator>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/rollback_journal.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/formats/records/ontology_records.h"

namespace tovlex {

namespace {

constexpr std::string_view kPrimaryLabelRefusal =
    "Cannot remove a node's primary label via REMOVE n:Label; the primary type is immutable — "
    "recreate or migrate the node to change it.";

// The node images a capture record may hold.
std::optional<BeforeImage>* node_image_of(CapturedMutation& m) {
  // The result points into the record itself, so the caller can complete the image in place. Other
  // kinds of record give null.
  if (auto* c = std::get_if<capture::NodeCreated>(&m)) return &c->before;
  if (auto* r = std::get_if<capture::NodeRemoved>(&m)) return &r->before;
  if (auto* l = std::get_if<capture::NodeLabelsChanged>(&m)) return &l->before;
  return nullptr;
}

// The change journal of a running write statement, when the innermost backend keeps one. A
// journaling writer holds its graph alone, so a shared graph has none to write to.
RollbackJournal* journal_of(GraphBackend& backend) {
  GraphBackend& inner = backend.innermost_mut();
  switch (inner.kind()) {
    case GraphBackend::Kind::Memory: {
      MemoryGraph* g = std::get<Arc<MemoryGraph>>(inner.variant()).get_mut();
      return g != nullptr && g->journal ? &*g->journal : nullptr;
    }
    case GraphBackend::Kind::Mapped: {
      MappedGraph* g = std::get<Arc<MappedGraph>>(inner.variant()).get_mut();
      return g != nullptr && g->journal ? &*g->journal : nullptr;
    }
    case GraphBackend::Kind::Forked: {
      ForkedGraph* g = inner.forked_mut();
      return g != nullptr && g->journal ? &*g->journal : nullptr;
    }
    // For any other backend kind the two helpers below write no undo record.
    default:
      return nullptr;
  }
}

// `created` says that this addition brought the label's list into being. Without a running journal
// the call does nothing.
void journal_label_added(GraphBackend& backend, InternedKey label, std::uint32_t node, bool created) {
  if (RollbackJournal* j = journal_of(backend)) {
    auto& e = std::get<journal::IndexEntryAdded>(
        j->entries.emplace_back(std::in_place_type<journal::IndexEntryAdded>));
    e.created = created;
    e.node = node;
    e.key.emplace<journal::index_key::Label>(journal::index_key::Label{label});
  }
}

// `position` is the node's index in the list just before it was erased, which is where the undo
// inserts it again.
void journal_label_removed(GraphBackend& backend, InternedKey label, std::uint32_t node,
                           std::uint64_t position) {
  if (RollbackJournal* j = journal_of(backend)) {
    auto& e = std::get<journal::IndexEntryRemoved>(
        j->entries.emplace_back(std::in_place_type<journal::IndexEntryRemoved>));
    e.node = node;
    e.position = position;
    e.key.emplace<journal::index_key::Label>(journal::index_key::Label{label});
  }
}

}  // namespace

// Completes before-images that were already recorded for the node with its label names. The
// capture map gives two record positions per node, which may be the same one. Nothing happens
// unless change capture is on and the node has been captured.
void attach_node_labels(GraphBackend& storage, std::uint32_t node, std::vector<std::string> labels) {
  RecordingGraph* rec = storage.recording_mut();
  if (rec == nullptr || !rec->change_capture || rec->captured.empty()) return;
  auto it = rec->captured.find(RecordingGraph::CaptureKey{kCaptureNode, node});
  if (it == rec->captured.end()) return;
  const auto [p1, p2] = it->second;
  // The names are copied rather than moved, as both records may need them.
  auto visit = [&](std::uint64_t p) {
    if (p >= rec->records.size()) return;
    std::optional<BeforeImage>* image = node_image_of(rec->records[p]);
    // The first label list recorded for a node wins.
    if (image != nullptr && image->has_value() && !(*image)->labels) (*image)->labels = labels;
  };
  visit(p1);
  if (p2 != p1) visit(p2);
}

// Call this before the node's label list changes, since the names are read here. A node captured
// earlier only has its existing image completed; otherwise a full image with properties, labels
// and title becomes the pending one, replacing the image of whichever node was pending before.
void DirGraph::capture_label_before_image(std::uint32_t node) {
  RecordingGraph* rec = backend.recording_mut();
  if (rec == nullptr || !rec->change_capture) return;
  std::vector<std::string> names = label_names(node);
  if (rec->captured.contains(RecordingGraph::CaptureKey{kCaptureNode, node})) {
    attach_node_labels(backend, node, std::move(names));
    return;
  }
  std::optional<NodeView> view = backend.node_view(node);
  if (!view) return;
  rec->pending_image.emplace(kCaptureNode, node,
                             BeforeImage{view->properties(), std::move(names), view->title()});
}

// Follows capture_label_before_image for the same node, with no other node's before-image taken in
// between.
void DirGraph::capture_labels_changed(std::uint32_t node) {
  if (RecordingGraph* rec = backend.recording_mut()) rec->note_node_labels_changed(node);
}

// Switches a managed label to Open once it is put on a node whose type does not imply it. If the
// closure of Dog holds Animal, adding Animal to a Dog node changes nothing, while adding it to a
// Rock node opens the label. A node without a primary type, or whose type has no closure, counts
// as not implied.
void DirGraph::note_manual_managed_label(std::uint32_t node, InternedKey label) {
  if (managed_labels.empty()) return;
  const std::string* name = interner.find(label);
  if (name == nullptr) return;
  auto managed = managed_labels.find(*name);
  if (managed == managed_labels.end()) return;
  if (std::optional<InternedKey> type = primary_type_of(node)) {
    auto closure = supertype_closure.find(*type);
    if (closure != supertype_closure.end() &&
        std::find(closure->second.begin(), closure->second.end(), label) != closure->second.end()) {
      return;
    }
  }
  // A label that is already Open is not recorded again, so a bulk add writes the ontology state at
  // most once.
  if (managed->second == ManagedLabelMode::Open) return;
  managed->second = ManagedLabelMode::Open;
  record_ontology_state();
}

// Returns false with nothing changed when the node has no primary type, when the label is that
// type, or when the node already carries the label.
bool DirGraph::add_node_label(std::uint32_t node, InternedKey label) {
  std::optional<InternedKey> primary = primary_type_of(node);
  if (!primary || *primary == label) return false;
  std::size_t position = 0;
  const bool label_created = !secondary_labels.contains(label);
  if (auto it = secondary_labels.find(label); it != secondary_labels.end()) {
    // The lower bound answers both questions: whether the node is present and where it belongs.
    // Adding 9 to [3, 8, 12] gives position 2 and so [3, 8, 9, 12]. The place is kept as an offset
    // because the list is looked up again before the insertion; a new label keeps position 0.
    auto pos = std::lower_bound(it->second.begin(), it->second.end(), node);
    if (pos != it->second.end() && *pos == node) return false;
    position = static_cast<std::size_t>(pos - it->second.begin());
  }
  capture_label_before_image(node);
  std::vector<std::uint32_t>& list = secondary_labels[label];
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), node);
  has_labels = true;
  note_manual_managed_label(node, label);
  journal_label_added(backend, label, node, label_created);
  capture_labels_changed(node);
  return true;
}

// Returns the counts of nodes added and not added, which together equal nodes.size(). For 7, 3, 7,
// 5 with 5 already labelled, one 7 is a duplicate and 5 is present, so 3 and 7 are merged in and
// the result is {2, 2}.
std::pair<std::uint64_t, std::uint64_t> DirGraph::add_labels(std::span<const std::uint32_t> nodes,
                                                             InternedKey label) {
  std::uint64_t not_added = 0;
  std::vector<std::uint32_t> kept;
  kept.reserve(nodes.size());
  for (std::uint32_t n : nodes) {
    std::optional<InternedKey> primary = primary_type_of(n);
    if (primary && *primary != label) {
      kept.push_back(n);
    } else {
      ++not_added;
    }
  }
  std::sort(kept.begin(), kept.end());
  const std::size_t before_dedup = kept.size();
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  not_added += before_dedup - kept.size();

  auto existing = secondary_labels.find(label);
  const bool label_created = existing == secondary_labels.end();
  if (existing != secondary_labels.end()) {
    std::vector<std::uint32_t> fresh;
    fresh.reserve(kept.size());
    // Both ranges must be ascending: `kept` was sorted above, and the label's list is kept that
    // way.
    std::set_difference(kept.begin(), kept.end(), existing->second.begin(), existing->second.end(),
                        std::back_inserter(fresh));
    not_added += kept.size() - fresh.size();
    kept = std::move(fresh);
  }
  // Leaving here, before operator[] below, keeps a label without nodes out of the index.
  if (kept.empty()) return {0, not_added};

  // Each node's change is captured right after its own before-image: the wrapper remembers one
  // image at a time, so capturing all before-images first would leave every node but the last
  // with an image that lacks its labels.
  for (std::uint32_t n : kept) {
    capture_label_before_image(n);
    capture_labels_changed(n);
  }
  std::vector<std::uint32_t>& list = secondary_labels[label];
  std::vector<std::uint32_t> merged;
  merged.reserve(list.size() + kept.size());
  // The set difference left no node in both lists, so the merged list is strictly ascending.
  std::merge(list.begin(), list.end(), kept.begin(), kept.end(), std::back_inserter(merged));
  list = std::move(merged);
  has_labels = true;
  for (std::uint32_t n : kept) note_manual_managed_label(n, label);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Only the first record can carry the created flag; the later nodes join a list that exists by
    // then.
    journal_label_added(backend, label, kept[i], i == 0 && label_created);
  }
  return {kept.size(), not_added};
}

// Returns false when there is nothing to remove. Asking for the node's own primary type throws
// instead, before anything is captured or changed.
bool DirGraph::remove_node_label(std::uint32_t node, InternedKey label) {
  std::optional<InternedKey> primary = primary_type_of(node);
  if (!primary) return false;
  if (*primary == label) throw EngineError::cypher_execution(std::string(kPrimaryLabelRefusal));
  if (secondary_labels.empty()) return false;
  auto it = secondary_labels.find(label);
  if (it == secondary_labels.end()) return false;
  if (!std::binary_search(it->second.begin(), it->second.end(), node)) return false;
  capture_label_before_image(node);
  // Looked up afresh after the capture call, rather than relying on the earlier iterator.
  it = secondary_labels.find(label);
  TOVLEX_CHECK(it != secondary_labels.end(), "bucket present, just read above");
  auto pos = std::lower_bound(it->second.begin(), it->second.end(), node);
  // Taken before the erase, for the journal: removing 8 from [3, 8, 12] records position 1.
  const auto position = static_cast<std::uint64_t>(pos - it->second.begin());
  it->second.erase(pos);
  if (it->second.empty()) secondary_labels.erase(it);
  has_labels = !secondary_labels.empty();
  journal_label_removed(backend, label, node, position);
  capture_labels_changed(node);
  return true;
}

// Drops the whole node list of each managed label, whatever put a node there, and returns the
// number of node and label pairs withdrawn.
std::uint64_t DirGraph::dematerialize_ontology() {
  std::vector<std::string> names;
  for (const auto& [name, mode] : managed_labels) names.push_back(name);
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    const InternedKey key = InternedKey::from_name(name);
    auto it = secondary_labels.find(key);
    if (it == secondary_labels.end()) continue;
    // Copied because the list is erased below while its nodes still have to be journaled and
    // counted. The captures come before the erase, so the images are taken while the label is
    // still in place.
    std::vector<std::uint32_t> list = it->second;
    for (std::uint32_t n : list) {
      capture_label_before_image(n);
      capture_labels_changed(n);
    }
    secondary_labels.erase(key);
    has_labels = !secondary_labels.empty();
    // Position 0 fits each node, as if the list were emptied from the front. For [3, 8, 12] the
    // undo, running backwards, inserts 12, then 8 and then 3 at the front, which restores the
    // order.
    for (std::uint32_t n : list) journal_label_removed(backend, key, n, 0);
    total += list.size();
  }
  const bool had_labels = !managed_labels.empty();
  // Cleared before the state is recorded, since the record reads managed_labels as it stands then.
  managed_labels.clear();
  if (had_labels) record_ontology_state();
  return total;
}

// Records the ontology and the managed labels as a whole, not as a difference, so callers change
// managed_labels first. Without a declared ontology an empty store stands in.
void DirGraph::record_ontology_state() {
  const OntologyStore none;
  record_change(backend, wal::Ontology{ontology_payload(ontology ? *ontology : none,
                                                        &managed_labels)});
}

// Starts from nothing each time, so classes that are no longer declared drop out. A class without
// ancestors gets no entry, and readers must treat a missing key as an empty closure.
void DirGraph::rebuild_ontology_closure() {
  supertype_closure.clear();
  if (!ontology || ontology->classes.empty()) return;
  for (const auto& [name, decl] : ontology->classes) {
    std::vector<std::string> ancestors = ontology_ancestors(*ontology, name);
    if (ancestors.empty()) continue;
    const InternedKey class_key = interner.intern(name);
    std::vector<InternedKey> keys;
    keys.reserve(ancestors.size());
    for (const std::string& a : ancestors) keys.push_back(interner.intern(a));
    supertype_closure[class_key] = std::move(keys);
  }
}

// Follows the is_a links upwards, nearest ancestor first, without the name itself. A parent that
// is named but not declared is still listed and ends the walk; an undeclared name gives an empty
// list.
std::vector<std::string> ontology_ancestors(const OntologyStore& ontology, std::string_view name) {
  std::vector<std::string> out;
  std::string current(name);
  while (true) {
    auto it = ontology.classes.find(current);
    if (it == ontology.classes.end() || !it->second.is_a) break;
    // Ends a walk that runs in a circle. A chain without a cycle has at most one parent per
    // declared class, so it never gets this long. With two classes that name each other, A yields
    // B, A, B and stops, so a cyclic result may hold repeats and the name itself.
    if (out.size() > ontology.classes.size()) break;
    out.push_back(*it->second.is_a);
    current = *it->second.is_a;
  }
  return out;
}

// True when a name equals the target or is its ancestor or descendant. Sharing an ancestor is not
// enough: Dog and Cat, both under Animal, are unrelated here. An empty `names` gives false.
bool ontology_related_to_any(const OntologyStore& ontology, std::span<const std::string> names,
                             std::string_view target) {
  const std::vector<std::string> target_ancestors = ontology_ancestors(ontology, target);
  for (const std::string& n : names) {
    if (n == target) return true;
    const std::vector<std::string> mine = ontology_ancestors(ontology, n);
    if (std::find(mine.begin(), mine.end(), target) != mine.end()) return true;
    if (std::find(target_ancestors.begin(), target_ancestors.end(), n) != target_ancestors.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace tovlex

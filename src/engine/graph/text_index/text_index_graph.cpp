/*
 * Fills BM25 indexes from the text of a graph's nodes and relationships and keeps them in step
 * with later writes. A build scans the entities of one type, turns the property into text and
 * registers the result in the graph's node or relationship map. Later writes do not touch the
 * postings: they mark slots in the deltas of the indexes concerned, and a refresh then reads the
 * current text of those slots. Nodes and relationships share one refresh path, which picks among
 * three strategies by the number of changes. Builds and drops are recorded as changes of the graph
 * and raise its version counters.
 */
#include "engine/graph/text_index/text_index_graph.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/dir_graph/node_type_known.h"
#include "engine/graph/storage/node_view.h"
#include "engine/graph/storage/wal_record.h"

namespace tovlex {

// ---- the text of an entity -----------------------------------------------------------------

std::optional<std::string> join_list_text(const ValueList& list) {
  // Nulls are passed over, but one member of another kind makes the whole list unindexable: "red",
  // null, "fox" gives "red fox", while "red", 3 gives nothing. An empty list, or one of nulls
  // only, gives an empty text, which is still a document.
  std::string out;
  for (const Value& v : list) {
    if (v.is_null()) continue;
    if (!v.is_string()) return std::nullopt;
    if (!out.empty()) out.push_back(' ');
    out.append(v.as_str());
  }
  return out;
}

// No value means "not a document" and is counted as skipped by the passes. An empty string differs
// from that: it is indexed as a document.
std::optional<std::string> value_text(const Value& value) {
  if (value.is_string()) return std::string(value.as_str());
  if (value.is_list()) return join_list_text(value.as_list());
  return std::nullopt;
}

// Does not check that the node is of type_name, so callers that start from a bare slot must do so
// first. `key` must be the interned form of resolved_property. A vacant slot, an absent property
// and a value that is not text all give the same empty result.
std::optional<std::string> node_text(const DirGraph& graph, std::uint32_t slot,
                                     std::string_view type_name,
                                     std::string_view resolved_property, InternedKey key) {
  std::optional<NodeView> view = graph.backend.node_view(slot);
  if (!view) return std::nullopt;
  ValueRef found = view->get_field(type_name, resolved_property, key);
  if (!found) return std::nullopt;
  return value_text(*found);
}

// Checks the type itself, so a slot since taken by a relationship of another type yields no text.
std::optional<std::string> relationship_property_text(const DirGraph& graph, std::uint32_t slot,
                                                      InternedKey type_key,
                                                      InternedKey property_key) {
  const EdgeData* edge = graph.backend.edge_record(slot);
  if (edge == nullptr || edge->connection_type != type_key) return std::nullopt;
  const Value* v = edge->property(property_key);
  if (v == nullptr) return std::nullopt;
  return value_text(*v);
}

// ---- slot bounds -----------------------------------------------------------------------------

std::uint32_t node_text_slot_bound(const DirGraph& graph) { return graph.node_bound(); }

// Clamped before the narrowing cast, which would otherwise wrap a bound of 2^32 + 5 to 5 and make
// nearly all slots look out of range.
std::uint32_t relationship_text_slot_bound(const DirGraph& graph) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(graph.backend.edge_index_bound(), UINT32_MAX));
}

// ---- document passes -------------------------------------------------------------------------

namespace {

// For nodes, visited comes from the length of the type's list, and a listed slot that turns out
// vacant is neither indexed nor skipped. The documents and skipped may therefore add up to less
// than visited.
struct TextDocumentPass {
  InvertedIndex index;
  std::uint64_t visited = 0;  // listed nodes, or live relationships of the type
  std::uint64_t skipped = 0;
};

// Asks the innermost backend, so a disk backend is also recognised beneath a wrapping one.
bool graph_is_disk(const DirGraph& graph) { return graph.backend.innermost().as_disk() != nullptr; }

bool node_is_of_type(const DirGraph& graph, std::uint32_t slot, std::string_view type) {
  std::optional<InternedKey> key = graph.backend.node_type_of(slot);
  return key && *key == InternedKey::from_name(type);
}

TextDocumentPass node_document_pass(const DirGraph& graph, std::string_view type,
                                    std::string_view resolved) {
  TextDocumentPass pass;
  const InternedKey key = InternedKey::from_name(resolved);
  std::optional<NodeList> list = graph.nodes_of_type(type);
  // A type without a list gives an empty pass with visited 0, which finish_text_index_build
  // accepts rather than refuses.
  if (!list) return pass;
  pass.visited = list->size();
  list->for_each([&](std::uint32_t slot) {
    std::optional<NodeView> view = graph.backend.node_view(slot);
    if (!view) return;  // a vacant slot is passed over without counting
    ValueRef found = view->get_field(type, resolved, key);
    std::optional<std::string> text;
    if (found) text = value_text(*found);
    if (!text) {
      ++pass.skipped;
      return;
    }
    pass.index.append_document(slot, *text);
  });
  // Closes the run of append_document calls, so any further append belongs above it.
  pass.index.finish_appends();
  return pass;
}

// Walks every relationship of the graph and filters by type, so the cost follows the total number
// of relationships, not the number of this type.
TextDocumentPass relationship_document_pass(const DirGraph& graph, InternedKey type_key,
                                            InternedKey property_key) {
  TextDocumentPass pass;
  EdgeIndexIter it = graph.backend.edge_indices();
  while (std::optional<std::uint32_t> e = it.next()) {
    const EdgeData* edge = graph.backend.edge_record(*e);
    if (edge == nullptr || edge->connection_type != type_key) continue;
    ++pass.visited;
    const Value* v = edge->property(property_key);
    std::optional<std::string> text;
    if (v != nullptr) text = value_text(*v);
    if (!text) {
      ++pass.skipped;
      continue;
    }
    pass.index.append_document(*e, *text);
  }
  pass.index.finish_appends();
  return pass;
}

// Lets a rebuild that names no limit keep the one the present index has. The lookup uses the
// property as the caller gave it, not the resolved name.
std::uint64_t previous_limit(const TextIndexMap& map, std::string_view type,
                             std::string_view property) {
  auto it = map.find(TextIndexKeyView(type, property));
  return it == map.end() ? kDefaultAutoRefreshLimit : it->second->delta().auto_refresh_limit();
}

// A build or a drop is a logged declaration of the graph: the index as the change left it.
void record_text_index(DirGraph& graph, const TextIndexMap& map, std::string_view type,
                       std::string_view property, const TextIndex* index) {
  // The kind is told by the address of the map, so `map` must be the graph's own member. A copy of
  // the relationship map would be logged as a node index. A null index means a drop, which is
  // logged with a limit of 0.
  wal::TextIndexDeclaration logged{std::string(type), std::string(property),
                                   &map == &graph.edge_text_indexes, index != nullptr, 0};
  if (index != nullptr) logged.auto_refresh_limit = index->delta().auto_refresh_limit();
  record_change(graph.backend, WalRecord{std::move(logged)});
}

// Puts the index in place of any earlier one under the same key. Other holders of the earlier
// handle keep their object. The counts for the status are read before insert_or_assign, because
// the handle is moved away there.
TextIndexBuildStatus register_text_index(TextIndexMap& map, DirGraph& graph,
                                         std::string_view type, std::string_view property,
                                         Arc<TextIndex> index) {
  record_text_index(graph, map, type, property, index.get());
  TextIndexBuildStatus status;
  {
    std::shared_lock lock(index->lock());
    status.indexed = index->index().document_count();
    status.terms = index->index().term_count();
  }
  status.skipped = index->skipped();
  map.insert_or_assign(text_index_key_clone(type, property), std::move(index));
  // Both counters rise on a rebuild of an existing key as well, since the map then holds a
  // different object.
  ++graph.index_version;
  ++graph.change_counter;
  return status;
}

// The metadata answers the usual case. A type missing there is still known if a live relationship
// carries it, and for an unknown type this fallback reads every relationship before it answers
// false.
bool relationship_type_known(const DirGraph& graph, std::string_view type) {
  if (graph.connection_type_metadata->contains(std::string(type))) return true;
  const InternedKey key = InternedKey::from_name(type);
  EdgeIndexIter it = graph.backend.edge_indices();
  while (std::optional<std::uint32_t> e = it.next()) {
    const EdgeData* edge = graph.backend.edge_record(*e);
    if (edge != nullptr && edge->connection_type == key) return true;
  }
  return false;
}

}  // namespace

namespace {

std::string disk_build_refusal(const std::string& call) {
  return fmt::format(
      "{} is not supported on a disk-backed graph: the BM25 index is heap-resident, and building "
      "one over a graph sized for the disk backend is the memory cliff that backend exists to "
      "avoid. Use the default (in-memory) or 'mapped' storage mode.",
      call);
}

// The common end of both builds: refuse a type whose entities all lack text, else register the
// filled index.
TextIndexBuildOutcome finish_text_index_build(TextIndexMap& map, DirGraph& graph,
                                              std::string_view kind, std::string_view type,
                                              std::string_view property, std::string resolved,
                                              TextDocumentPass pass, std::uint32_t bound,
                                              std::optional<std::uint64_t> auto_refresh_limit) {
  TextIndexBuildOutcome out;
  // A known type with no entities passes this test and gets an empty index. Three nodes that all
  // hold numbers do not: visited is 3 with 0 documents. An index already registered under the key
  // survives a refusal, as nothing has been changed yet.
  if (pass.index.document_count() == 0 && pass.visited > 0) {
    out.failure = fmt::format(
        "No '{}' {} carries text or a string/null list for '{}' — all {} were absent or not "
        "text documents, so there is nothing to index. Check the spelling, and note that "
        "numbers and lists containing non-text members are not indexable.",
        type, kind, property, pass.visited);
    return out;
  }
  // Must be worked out before register_text_index replaces the entry the previous limit is read
  // from.
  const std::uint64_t limit = auto_refresh_limit.value_or(previous_limit(map, type, property));
  auto index = Arc<TextIndex>::make(std::move(resolved), std::move(pass.index), limit, bound,
                                    pass.skipped);
  out.status = register_text_index(map, graph, type, property, std::move(index));
  return out;
}

}  // namespace

TextIndexBuildOutcome build_node_text_index(DirGraph& graph, std::string_view type,
                                            std::string_view property,
                                            std::optional<std::uint64_t> auto_refresh_limit) {
  TextIndexBuildOutcome out;
  if (graph_is_disk(graph)) {
    out.failure = disk_build_refusal(fmt::format("build_text_index('{}', '{}')", type, property));
    return out;
  }
  if (!node_type_known(graph, type)) {
    out.failure = fmt::format(
        "Unknown node type '{}'. build_text_index() indexes one node type's property; list the "
        "graph's node types to see what exists.",
        type);
    return out;
  }
  // The index reads the resolved name, while the map key keeps the property as given. An alias and
  // the name it stands for can therefore each have an index of their own.
  std::string resolved(graph.resolve_property_alias(type, property));
  TextDocumentPass pass = node_document_pass(graph, type, resolved);
  return finish_text_index_build(graph.node_text_indexes, graph, "node", type, property,
                                 std::move(resolved), std::move(pass), node_text_slot_bound(graph),
                                 auto_refresh_limit);
}

TextIndexBuildOutcome build_relationship_text_index(
    DirGraph& graph, std::string_view type, std::string_view property,
    std::optional<std::uint64_t> auto_refresh_limit) {
  TextIndexBuildOutcome out;
  if (graph_is_disk(graph)) {
    // The doubled braces are fmt escapes, so the message shows a single pair around the arguments.
    out.failure = disk_build_refusal(fmt::format(
        "db.relationship_text_index.build({{type: '{}', text_column: '{}'}})", type, property));
    return out;
  }
  if (!relationship_type_known(graph, type)) {
    out.failure = fmt::format(
        "Unknown relationship type '{}'. db.relationship_text_index.build indexes one "
        "relationship type's property; CALL db.relationshipTypes() lists the types that exist.",
        type);
    return out;
  }
  // InternedKey::from_name works from the name alone and does not enter it in the graph's
  // interner, so that is done here. It follows the checks above, so a build they refuse adds no
  // names.
  graph.interner.intern(type);
  graph.interner.intern(property);
  TextDocumentPass pass = relationship_document_pass(graph, InternedKey::from_name(type),
                                                     InternedKey::from_name(property));
  // Relationship properties have no aliases here, so the given name also serves as the resolved
  // one.
  return finish_text_index_build(graph.edge_text_indexes, graph, "relationship", type, property,
                                 std::string(property), std::move(pass),
                                 relationship_text_slot_bound(graph), auto_refresh_limit);
}

// ---- freshness marks -------------------------------------------------------------------------

void text_index_delta_for_type(DirGraph& graph, std::uint32_t slot, std::string_view type_name) {
  // Every node index is told of the new node, not only those of its type.
  for (auto& [key, index] : graph.node_text_indexes) {
    if (key.first == type_name) {
      // A new node below the bound took a freed slot: the index's document there, if any, is
      // the text of the node that left it.
      index->delta().mark_replaced(slot);
    } else {
      // A node of another type has no text for this index, so its slot need not wait as pending
      // work.
      index->delta().advance_bound_past(slot);
    }
  }
}

// Without a property, all indexes of the type are marked. With one, it is compared to the resolved
// name, so the caller must pass that and not an alias. The text is not read here but at the next
// refresh, so several writes to one slot cost one reading.
void invalidate_text_index_property(DirGraph& graph, std::uint32_t slot,
                                    std::string_view type_name,
                                    std::optional<std::string_view> property) {
  for (auto& [key, index] : graph.node_text_indexes) {
    if (key.first != type_name) continue;
    if (property && index->resolved_property() != *property) continue;
    index->delta().mark_changed(slot);
  }
}

// Call it once the relationship is stored, since its type is read from the record. With a bound of
// 10, a relationship of the index's type in slot 4 is marked as replaced, while one in slot 12
// needs no mark, because a refresh reads everything from 10 up.
void text_index_delta_for_relationship(DirGraph& graph, std::uint32_t slot) {
  if (graph.edge_text_indexes.empty()) return;
  const EdgeData* edge = graph.backend.edge_record(slot);
  if (edge == nullptr) return;
  for (auto& [key, index] : graph.edge_text_indexes) {
    const bool same_type = edge->connection_type == InternedKey::from_name(key.first);
    if (slot < index->delta().indexed_bound()) {
      // A new relationship in a freed slot: the document there is its predecessor's.
      if (same_type) index->delta().mark_replaced(slot);
    } else if (!same_type) {
      index->delta().advance_bound_past(slot);
    }
  }
}

void text_index_delta_for_relationship_property(DirGraph& graph, std::uint32_t slot,
                                                std::optional<std::string_view> property,
                                                std::optional<InternedKey> type_key) {
  if (graph.edge_text_indexes.empty()) return;
  // Without a type key the record must still exist, or nothing is marked. A caller whose
  // relationship is already gone has to pass the type it had.
  if (!type_key) {
    const EdgeData* edge = graph.backend.edge_record(slot);
    if (edge == nullptr) return;
    type_key = edge->connection_type;
  }
  for (auto& [key, index] : graph.edge_text_indexes) {
    if (*type_key != InternedKey::from_name(key.first)) continue;
    // Compares the property of the map key, which for relationships is the same as the resolved
    // name.
    if (property && InternedKey::from_name(key.second) != InternedKey::from_name(*property))
      continue;
    index->delta().mark_changed(slot);
  }
}

// ---- refresh ---------------------------------------------------------------------------------

std::uint64_t text_index_pending(const TextIndex& index, const DirGraph& graph,
                                 bool relationship) {
  // The delta knows how far the postings reach but not how far the graph has grown, so the current
  // bound is passed in on each call.
  const std::uint32_t bound =
      relationship ? relationship_text_slot_bound(graph) : node_text_slot_bound(graph);
  return index.delta().pending(bound);
}

namespace {

// What a refresh reads from the graph for one kind of entity.
struct TextRefreshSource {
  // The graph and both string views are borrowed, so a source lives only for one refresh.
  // `property` views the index's own resolved_property, which stays in place when the postings are
  // replaced.
  const DirGraph& graph;
  bool relationship;
  std::string_view type_name;
  InternedKey type_key;
  std::string_view property;  // resolved
  InternedKey property_key;

  // Asks only whether an entity of the type is there, with or without text. That is enough to
  // count relevant changes and spares reading the text.
  bool holds_entity(std::uint32_t slot) const {
    if (relationship) {
      const EdgeData* edge = graph.backend.edge_record(slot);
      return edge != nullptr && edge->connection_type == type_key;
    }
    return node_is_of_type(graph, slot, type_name);
  }
  // The slot's text when it holds a live entity of the type that has text.
  std::optional<std::string> text(std::uint32_t slot) const {
    // relationship_property_text checks the type itself. node_text does not, hence the test before
    // it: without that, a slot reused by a node of another type could be indexed under this one.
    if (relationship) return relationship_property_text(graph, slot, type_key, property_key);
    if (!node_is_of_type(graph, slot, type_name)) return std::nullopt;
    return node_text(graph, slot, type_name, property, property_key);
  }
  TextDocumentPass rebuild() const {
    return relationship ? relationship_document_pass(graph, type_key, property_key)
                        : node_document_pass(graph, type_name, property);
  }
};

// The refresh thresholds: relevant changes t against the documents N before the refresh.
enum class TextRefreshStrategy { PerDocument, BatchedMerge, Rebuild };

// With 19,999 documents, 1,501 changes rebuild; with 20,000 the same 1,501 are merged, and it
// takes 5,001 to rebuild. In both cases 100 changes merge and 99 go one document at a time.
TextRefreshStrategy choose_text_refresh(std::uint64_t t, std::uint64_t n) {
  if ((n < 20000 && t > 1500) || (n >= 20000 && t > 5000)) return TextRefreshStrategy::Rebuild;
  if (t >= 100) return TextRefreshStrategy::BatchedMerge;
  return TextRefreshStrategy::PerDocument;
}

// Folds the examined slots in with one merge per affected term; the number of touched slots.
std::uint64_t batched_text_merge(InvertedIndex& index, const std::vector<std::uint32_t>& slots,
                                 const TextRefreshSource& source) {
  // Works in two passes: the first swaps the forward entries and gathers new postings by term, the
  // second rewrites the list of each affected term once. The slots must be distinct, since a
  // repeated one would add its postings twice.
  absl::flat_hash_set<std::uint32_t> touched;
  absl::flat_hash_map<std::uint32_t, std::vector<Posting>> additions;
  auto& forward = index.forward_mut();
  for (std::uint32_t slot : slots) {
    std::optional<std::string> text = source.text(slot);
    touched.insert(slot);
    // Terms of the old document get an entry even when nothing is added, so that their lists are
    // rewritten too. If slot 7 goes from the terms red and fox to red and hen, fox is listed with
    // no additions and its list loses slot 7.
    if (auto old = forward.extract(slot); !old.empty()) {
      // The subtraction is capped at the current total, so the unsigned count cannot wrap below
      // zero.
      index.total_len_mut() -= std::min<std::uint64_t>(old.mapped().length, index.total_len());
      for (const TermFreq& t : old.mapped().terms) additions.try_emplace(t.term);
    }
    // A slot without text gets no new forward entry, and being in `touched` it also loses its old
    // postings below.
    if (text) {
      AnalyzedDocument doc = index.analyze_document(*text);
      for (const TermFreq& t : doc.terms) additions[t.term].push_back(Posting{slot, t.tf});
      index.total_len_mut() += doc.length;
      index.note_length(slot, doc.length);
      forward[slot] = DocumentEntry{std::move(doc.terms), doc.length};
    }
  }
  std::vector<std::uint32_t> affected;
  affected.reserve(additions.size());
  for (const auto& [term, unused] : additions) affected.push_back(term);
  // Sorted so that terms are released in an order that does not depend on the hash map's layout.
  std::sort(affected.begin(), affected.end());
  auto& lists = index.postings_mut();
  for (std::uint32_t term : affected) {
    if (term >= lists.size()) continue;
    std::vector<Posting>& added = additions[term];
    // The merge below needs both sides ascending by slot, and this function does not ask that of
    // `slots`.
    std::sort(added.begin(), added.end(),
              [](const Posting& a, const Posting& b) { return a.slot < b.slot; });
    std::vector<Posting> old = std::move(lists[term]);
    std::vector<Posting> merged;
    merged.reserve(old.size() + added.size());
    std::size_t a = 0;
    // Old slots 2, 5, 9 with 5 and 7 touched and both added again: 2 is kept, the old 5 is
    // dropped, then the new 5 and 7 go in ahead of 9. No slot can occur on both sides, because
    // every added slot is in `touched`.
    for (const Posting& p : old) {
      if (touched.contains(p.slot)) continue;
      while (a < added.size() && added[a].slot < p.slot) merged.push_back(added[a++]);
      merged.push_back(p);
    }
    while (a < added.size()) merged.push_back(added[a++]);
    lists[term] = std::move(merged);
    // A term that no document holds any longer gives up its id.
    if (lists[term].empty()) index.release_term(term);
  }
  return touched.size();
}

std::uint64_t refresh_text_index(TextIndex& index, const TextRefreshSource& source,
                                 bool read_only) {
  // Leaves the marks in the delta, so a later refresh that may write still finds them.
  if (read_only) return 0;
  // Held exclusively to the end. A second caller waiting here finds the work done and leaves at
  // the pending test below.
  std::unique_lock lock(index.lock());
  const std::uint32_t bound = source.relationship ? relationship_text_slot_bound(source.graph)
                                                  : node_text_slot_bound(source.graph);
  if (index.delta().pending(bound) == 0) return 0;
  // Postings another version still holds are copied before any mark is taken out: a copy that
  // fails leaves the marks where they were, and the other version's answers stay its own.
  (void)index.index_mut();
  // From here on the taken marks exist only in `taken`, so each of its slots has to be dealt with
  // before the function ends.
  std::optional<IndexDelta::Taken> taken = index.delta().take_pending(bound);
  if (!taken) return 0;
  // Refers to the postings as they are before the update. Replacing them in the rebuild case ends
  // its validity, so it must not be used after the switch condition.
  const InvertedIndex& held = index.index();
  // Taken slots first (in ascending order, so the work does not depend on the set's layout),
  // then the appended range.
  std::vector<std::uint32_t> slots(taken->changed.begin(), taken->changed.end());
  std::sort(slots.begin(), slots.end());
  // With changed slots 7 and 3, an old bound of 10 and a new one of 13, the list becomes 3, 7, 10,
  // 11, 12.
  slots.reserve(slots.size() + (taken->new_bound - taken->old_bound));
  for (std::uint32_t s = taken->old_bound; s < taken->new_bound; ++s) slots.push_back(s);

  // Changed slots always count, appended ones only if they concern this index. With 3 changed
  // slots and 2,000 appended, 10 of them of this type, the count is 13 and the refresh goes
  // document by document, whereas counting all 2,003 would force a rebuild.
  std::uint64_t relevant = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const bool appended = i >= taken->changed.size();
    if (!appended || source.holds_entity(slots[i]) || held.has_document(slots[i])) ++relevant;
  }
  // The meaning follows the strategy: entities visited for a rebuild, slots examined for the other
  // two.
  std::uint64_t answer = 0;
  switch (choose_text_refresh(relevant, held.document_count())) {
    case TextRefreshStrategy::Rebuild: {
      TextDocumentPass pass = source.rebuild();
      index.replace_index(std::move(pass.index));
      // The skipped count is set anew only here; the other two strategies leave it as it was.
      index.set_skipped(pass.skipped);
      answer = pass.visited;
      break;
    }
    case TextRefreshStrategy::BatchedMerge:
      answer = batched_text_merge(index.index_mut(), slots, source);
      break;
    case TextRefreshStrategy::PerDocument: {
      // Makes no second copy: the postings were made unique above, and a fork needs the read lock
      // that this refresh excludes.
      InvertedIndex& inv = index.index_mut();
      for (std::uint32_t slot : slots) {
        if (std::optional<std::string> text = source.text(slot)) {
          inv.upsert_document(slot, *text);
        } else {
          // Also reached for appended slots that never had a document here, such as those of
          // another type.
          inv.remove_document(slot);
        }
      }
      answer = slots.size();
      break;
    }
  }
  // Raised after the postings have changed and only when a refresh did some work, so an unchanged
  // generation means no refresh has finished in between.
  index.bump_generation();
  return answer;
}

}  // namespace

// type_name must be the type the index is registered under, as the index does not store it. Only
// the index changes; the graph is read.
std::uint64_t refresh_node_text_index(TextIndex& index, const DirGraph& graph,
                                      std::string_view type_name, bool read_only) {
  const TextRefreshSource source{graph,
                                 false,
                                 type_name,
                                 InternedKey::from_name(type_name),
                                 index.resolved_property(),
                                 InternedKey::from_name(index.resolved_property())};
  return refresh_text_index(index, source, read_only);
}

std::uint64_t refresh_relationship_text_index(TextIndex& index, const DirGraph& graph,
                                              std::string_view type_name, bool read_only) {
  const TextRefreshSource source{graph,
                                 true,
                                 type_name,
                                 InternedKey::from_name(type_name),
                                 index.resolved_property(),
                                 InternedKey::from_name(index.resolved_property())};
  return refresh_text_index(index, source, read_only);
}

// No value means that no index exists under the key, while 0 means that it exists and nothing was
// taken in. The property is the name as given at the build.
std::optional<std::uint64_t> refresh_node_text_index_by_key(const DirGraph& graph,
                                                            std::string_view type,
                                                            std::string_view property,
                                                            bool read_only) {
  TextIndex* index = find_node_text_index(graph, type, property);
  if (index == nullptr) return std::nullopt;
  return refresh_node_text_index(*index, graph, type, read_only);
}

std::optional<std::uint64_t> refresh_relationship_text_index_by_key(const DirGraph& graph,
                                                                    std::string_view type,
                                                                    std::string_view property,
                                                                    bool read_only) {
  TextIndex* index = find_relationship_text_index(graph, type, property);
  if (index == nullptr) return std::nullopt;
  return refresh_relationship_text_index(*index, graph, type, read_only);
}

// ---- registry --------------------------------------------------------------------------------

namespace {
// The pointer does not own the index. It stays valid only while the map entry or another handle
// keeps the object alive.
TextIndex* find_text_index_in(const TextIndexMap& map, std::string_view type,
                              std::string_view property) {
  auto it = map.find(TextIndexKeyView(type, property));
  return it == map.end() ? nullptr : it->second.get();
}
}  // namespace

TextIndex* find_node_text_index(const DirGraph& graph, std::string_view type,
                                std::string_view property) {
  return find_text_index_in(graph.node_text_indexes, type, property);
}

TextIndex* find_relationship_text_index(const DirGraph& graph, std::string_view type,
                                        std::string_view property) {
  return find_text_index_in(graph.edge_text_indexes, type, property);
}

// Looks among the node indexes only; a relationship index of the same names does not count.
bool has_text_index(const DirGraph& graph, std::string_view type, std::string_view property) {
  return find_node_text_index(graph, type, property) != nullptr;
}

std::vector<TextIndexEntry> node_text_index_entries(const DirGraph& graph) {
  return text_index_entries(graph.node_text_indexes);
}

std::vector<TextIndexEntry> relationship_text_index_entries(const DirGraph& graph) {
  return text_index_entries(graph.edge_text_indexes);
}

namespace {
// Without such an index it returns false and leaves the log and the counters alone. `type` and
// `property` are read again after the erase, so they must not view the strings of the erased key.
bool drop_text_index_in(TextIndexMap& map, DirGraph& graph, std::string_view type,
                        std::string_view property) {
  auto it = map.find(TextIndexKeyView(type, property));
  if (it == map.end()) return false;
  map.erase(it);
  record_text_index(graph, map, type, property, nullptr);
  ++graph.index_version;
  ++graph.change_counter;
  return true;
}
}  // namespace

// Applies a logged declaration: no limit stands for a drop, a limit for a build. Unlike the build
// functions it does not test for a disk graph, an unknown type or a lack of text. It uses the same
// register and drop helpers, so the counters rise here as well.
void restore_text_index(DirGraph& graph, bool relationship, std::string_view type,
                        std::string_view property, std::optional<std::uint64_t> built_with_limit) {
  TextIndexMap& map = relationship ? graph.edge_text_indexes : graph.node_text_indexes;
  if (!built_with_limit) {
    // The result is ignored, so dropping an index that is not there is no error.
    drop_text_index_in(map, graph, type, property);
    return;
  }
  // Every entity of the type may have lost its text, or left, since the build: the index stays,
  // with no document, as it does on the graph that logged it.
  if (relationship) {
    graph.interner.intern(type);
    graph.interner.intern(property);
    TextDocumentPass pass = relationship_document_pass(graph, InternedKey::from_name(type),
                                                       InternedKey::from_name(property));
    register_text_index(map, graph, type, property,
                        Arc<TextIndex>::make(std::string(property), std::move(pass.index),
                                             *built_with_limit, relationship_text_slot_bound(graph),
                                             pass.skipped));
    return;
  }
  // The declaration carries only the property as given, so the alias is resolved again on this
  // graph.
  std::string resolved(graph.resolve_property_alias(type, property));
  TextDocumentPass pass = node_document_pass(graph, type, resolved);
  register_text_index(map, graph, type, property,
                      Arc<TextIndex>::make(std::move(resolved), std::move(pass.index),
                                           *built_with_limit, node_text_slot_bound(graph),
                                           pass.skipped));
}

bool drop_text_index(DirGraph& graph, std::string_view type, std::string_view property) {
  return drop_text_index_in(graph.node_text_indexes, graph, type, property);
}

bool drop_relationship_text_index(DirGraph& graph, std::string_view type,
                                  std::string_view property) {
  return drop_text_index_in(graph.edge_text_indexes, graph, type, property);
}

}  // namespace tovlex

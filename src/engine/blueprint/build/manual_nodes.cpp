// Manual node types: declared without an input, they get one node per distinct id that the
// foreign keys of the other specifications point at.
#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "engine/blueprint/build/column_typing.h"
#include "engine/blueprint/build/edges.h"
#include "engine/blueprint/build/nodes.h"
#include "engine/blueprint/build/read_ahead.h"
#include "engine/blueprint/build/row_filter.h"
#include "engine/blueprint/build/stages.h"
#include "engine/blueprint/timeseries.h"
#include "engine/blueprint/typing/cell_parse.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/util/parallel.h"

namespace tovlex::blueprint::manual {

namespace {

// Set in a slot's `at` while add_column runs: the other bits are then a row of the column being
// added, not an index into `order`.
constexpr std::uint64_t kRowMark = std::uint64_t{1} << 63;

// The mask works as a modulo only for a power of two, which the tables keep by starting at 64
// slots and doubling. It takes the low bits of the print; the high bits have already chosen the
// group.
std::size_t slot_of(std::uint64_t print, std::size_t size) {
  return static_cast<std::size_t>(print) & (size - 1);
}

}  // namespace

// A print of 0 marks an empty slot, so a hash of 0 is stored as 1. Ids that share a print are
// still told apart, because lookups compare the text too.
std::uint64_t IdSet::print(std::string_view id) const {
  const std::uint64_t h = hash_(id);
  return h == 0 ? 1 : h;
}

// Does not look for duplicates: the caller must have found the id absent. The returned reference
// holds until the next insert into the group, which may swap in a larger table.
IdSet::Slot& IdSet::insert(Group& g, std::uint64_t print, std::uint64_t at) {
  if (g.slots.empty()) g.slots.resize(64);
  // At most half the slots are ever used, so a probe always reaches an empty one and ends. With 64
  // slots the 32nd id still fits (32 * 2 = 64); the 33rd doubles the table to 128.
  if ((g.used + 1) * 2 > g.slots.size()) {
    std::vector<Slot> grown(g.slots.size() * 2);
    for (const Slot& e : g.slots) {
      if (e.print == 0) continue;
      // The mask has changed with the size, so each entry is placed anew from its print instead of
      // being copied to its old position.
      std::size_t to = slot_of(e.print, grown.size());
      while (grown[to].print != 0) to = (to + 1) & (grown.size() - 1);
      grown[to] = e;
    }
    g.slots.swap(grown);
  }
  std::size_t to = slot_of(print, g.slots.size());
  while (g.slots[to].print != 0) to = (to + 1) & (g.slots.size() - 1);
  ++g.used;
  g.slots[to] = Slot{print, at};
  return g.slots[to];
}

// Rebuilds the groups from `order` alone, which drops any slot that still holds a marked row.
void IdSet::reindex() {
  groups_.assign(std::size_t{1} << kGroupBits, Group{});
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint64_t h = print(order[i]);
    insert(groups_[h >> (64 - kGroupBits)], h, i);
  }
}

// Keeps the first occurrence of each id, so `order` lists ids as they were first met. The slot
// gets order.size() as its index just before the id is appended there.
void IdSet::add(std::string_view id) {
  if (groups_.empty()) groups_.resize(std::size_t{1} << kGroupBits);
  const std::uint64_t h = print(id);
  Group& g = groups_[h >> (64 - kGroupBits)];
  if (!g.slots.empty()) {
    const std::size_t mask = g.slots.size() - 1;
    for (std::size_t at = slot_of(h, g.slots.size()); g.slots[at].print != 0; at = (at + 1) & mask)
      if (g.slots[at].print == h && order[g.slots[at].at] == id) return;
  }
  insert(g, h, order.size());
  order.emplace_back(id);
}

// Gives the same ids in the same order as calling add() row by row; a long column only gets there
// in parallel. Missing cells and cells that are empty once trimmed name no id.
void IdSet::add_column(const RowTable& table, std::size_t c) {
  const std::size_t n = table.row_count();
  auto id_at = [&](std::size_t r) { return typing::trim_cell(table.cell(r, c)); };
  constexpr std::size_t kSideBySideFrom = std::size_t{1} << 14;
  if (n < kSideBySideFrom) {
    for (std::size_t r = 0; r < n; ++r) {
      if (table.is_missing(r, c)) continue;
      const std::string_view id = id_at(r);
      if (!id.empty()) add(id);
    }
    return;
  }
  if (groups_.empty()) groups_.resize(std::size_t{1} << kGroupBits);
  // The hashes first (0: a row without an id), then each table looks up its own rows in row
  // order, noting the rows of ids it has not met (by their row until they are in `order`).
  std::vector<std::uint64_t> prints(n);
  // Each row writes just its own element of `prints`, so the chunks need no lock.
  parallel::for_each_chunk(n, 0, [&](const parallel::Chunk& chunk) {
    for (std::size_t r = chunk.begin; r < chunk.end; ++r) {
      if (table.is_missing(r, c)) continue;
      const std::string_view id = id_at(r);
      if (!id.empty()) prints[r] = print(id);
    }
  });
  try {
    // Each task scans all prints but changes only the group it was given, and `order` is not
    // touched until every task is done. Equal ids have equal prints and so fall to the same group,
    // which lets one task decide alone whether an id is new.
    std::vector<std::vector<std::size_t>> fresh =
        parallel::collect(groups_.size(), [&](std::size_t group) {
          Group& g = groups_[group];
          std::vector<std::size_t> rows;
          for (std::size_t r = 0; r < n; ++r) {
            const std::uint64_t h = prints[r];
            if (h == 0 || (h >> (64 - kGroupBits)) != group) continue;
            bool known = false;
            if (!g.slots.empty()) {
              const std::size_t mask = g.slots.size() - 1;
              for (std::size_t at = slot_of(h, g.slots.size()); g.slots[at].print != 0;
                   at = (at + 1) & mask) {
                const Slot& s = g.slots[at];
                if (s.print != h) continue;
                // An id first met in this column has no place in `order` yet, so its text is read
                // back from the row that brought it.
                const std::string_view held =
                    (s.at & kRowMark) != 0 ? id_at(static_cast<std::size_t>(s.at & ~kRowMark))
                                           : std::string_view(order[s.at]);
                if (held == id_at(r)) {
                  known = true;
                  break;
                }
              }
            }
            if (known) continue;
            insert(g, h, kRowMark | r);
            rows.push_back(r);
          }
          return rows;
        });
    std::vector<std::size_t> rows;
    for (const std::vector<std::size_t>& f : fresh) rows.insert(rows.end(), f.begin(), f.end());
    // Each group's rows ascend, but the groups follow one another. Rows 5 and 9 from one group and
    // 2 from the next become 2, 5, 9, so ids enter `order` by first appearance and not by hash.
    std::sort(rows.begin(), rows.end());
    order.reserve(order.size() + rows.size());
    for (const std::size_t r : rows) {
      const std::uint64_t h = prints[r];
      Group& g = groups_[h >> (64 - kGroupBits)];
      const std::size_t mask = g.slots.size() - 1;
      // The slot is searched for again because later inserts may have moved it when the table
      // grew. Its row mark identifies it, since a row is inserted at most once.
      std::size_t at = slot_of(h, g.slots.size());
      while (g.slots[at].at != (kRowMark | r)) at = (at + 1) & mask;
      g.slots[at].at = order.size();
      order.emplace_back(id_at(r));
    }
  } catch (...) {
    // A pass cut short leaves rows of this column in the tables: they are made again from the
    // ids taken so far, so that the set stays usable.
    reindex();
    throw;
  }
}

// Several key columns pointing at one type feed the same set. A column the table lacks adds
// nothing, not even an empty entry for its type.
void collect_node_ids(const RowTable& table,
                      const std::vector<std::pair<std::string, std::string>>& pairs,
                      IdsByType& ids) {
  if (pairs.empty() || table.columns.empty()) return;
  for (const auto& [column, type] : pairs) {
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      if (table.columns[c] != column) continue;
      ids[type].add_column(table, c);
    }
  }
}

namespace {

// The rows the node declaration builds from: its filter applied and, with a time series, the
// rows of a zero month or day dropped. An id that only a dropped row names would make a node
// no relationship reaches.
void keep_built_rows(RowTable& table, const NodeSpec& spec) {
  if (!spec.filter.empty()) filter::row_mask(table, spec.filter);
  if (spec.timeseries) timeseries::drop_zero_part_rows(table, *spec.timeseries);
}

bool needs_own_rows(const NodeSpec& spec) { return !spec.filter.empty() || spec.timeseries; }

using IdPairs = std::vector<std::pair<std::string, std::string>>;

// The ids of one referencing specification, or nothing when its input cannot be read.
std::optional<IdsByType> referenced_ids(const SpecEntry& e, const IdPairs& pairs,
                                        const InputsMap& inputs, BuildCache& cache) {
  IdsByType ids;
  // The same test build_all uses, so an input streamed for its own nodes is not loaded whole here
  // for its foreign keys.
  if (nodes::should_stream(e, inputs)) {
    auto found = lookup_named_spec(inputs, *e.input);
    if (!std::holds_alternative<const InputSource*>(found)) return std::nullopt;
    RowChunksResult opened = std::get<const InputSource*>(found)->chunks(nodes::chunk_size());
    if (!std::holds_alternative<std::unique_ptr<RowChunks>>(opened)) return std::nullopt;
    RowChunks& chunks = *std::get<std::unique_ptr<RowChunks>>(opened);
    // The next chunk is read while the ids of this one are collected.
    ReadAhead<std::optional<RowTableResult>> ahead([&] { return chunks.next(); });
    ahead.start();
    while (std::optional<RowTableResult> next = ahead.take()) {
      RowTable* chunk = std::get_if<RowTable>(&*next);
      // The ids of the chunks before the failed one are given up with it: the caller gets the ids
      // of a whole input or none.
      if (!chunk) return std::nullopt;
      // Asked for before this chunk is worked on, so that reading and collecting overlap.
      ahead.start();
      keep_built_rows(*chunk, e.spec);
      collect_node_ids(*chunk, pairs, ids);
    }
    return ids;
  }
  SharedTableResult loaded = cache.get_or_load(inputs, *e.input);
  if (!std::holds_alternative<SharedTable>(loaded)) return std::nullopt;
  const SharedTable& table = std::get<SharedTable>(loaded);
  if (needs_own_rows(e.spec)) {
    // The cached table is shared, so rows are dropped from a copy; without a filter or time series
    // the copy is saved.
    RowTable own = *table;
    keep_built_rows(own, e.spec);
    collect_node_ids(own, pairs, ids);
  } else {
    collect_node_ids(*table, pairs, ids);
  }
  return ids;
}

}  // namespace

// Works in two passes: the first gathers the referenced ids of each manual type over both lists,
// the second builds one frame per type and upserts it. A returned text is a failure; types
// upserted before it stay in the graph.
std::optional<std::string> load_manual_nodes(DirGraph& graph, const SpecList& core,
                                             const SpecList& sub, const InputsMap& inputs,
                                             BuildCache& cache, BuildReport& report) {
  std::vector<const SpecEntry*> manual;
  for (const SpecEntry& e : core)
    if (e.manual) manual.push_back(&e);
  if (manual.empty()) return std::nullopt;
  auto is_manual = [&](const std::string& type) {
    for (const SpecEntry* m : manual)
      if (m->type_name == type) return true;
    return false;
  };

  IdsByType ids;
  // The manual types some foreign key declared text points at: their ids are those texts.
  std::set<std::string> text_ids;
  for (const SpecList* list : {&core, &sub}) {
    for (const SpecEntry& e : *list) {
      if (!e.input) continue;
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& [_, edge] : e.spec.connections.fk_edges) {
        if (!is_manual(edge.target)) continue;
        pairs.emplace_back(edge.fk, edge.target);
        const TextOrderedMap keys = fk::declared_key_types(e, edge, fk::pk_column(e));
        if (const std::string* t = keys.find(edge.fk);
            t && typing::parse_type_name(*t) == ColumnKind::String)
          text_ids.insert(edge.target);
      }
      if (pairs.empty()) continue;
      std::optional<IdsByType> found = referenced_ids(e, pairs, inputs, cache);
      if (!found) continue;
      for (auto& [type, set] : *found) {
        IdSet& into = ids[type];
        // The first set found for a type is taken over whole, with its index; later ones are
        // merged id by id. A, B followed by B, C gives A, B, C.
        if (into.order.empty()) {
          into = std::move(set);
          continue;
        }
        for (const std::string& id : set.order) into.add(id);
      }
    }
  }

  for (const SpecEntry* m : manual) {
    auto it = ids.find(m->type_name);
    // A manual type that no readable key names gets no nodes and no entry in the report.
    if (it == ids.end() || it->second.order.empty()) continue;
    const std::vector<std::string>& texts = it->second.order;
    const std::string id_column = m->spec.pk ? *m->spec.pk : "name";
    const std::string title_column = m->spec.title ? *m->spec.title : id_column;
    // Text ids when they are declared so, a key declared text points at the type, or one id is
    // not a whole number.
    const bool text = fk::ids_declared_text(JobList{m}, m->type_name) ||
                      text_ids.contains(m->type_name);
    // One kind holds for the whole type: ids 12 and 7 become Int64, while 12 and A7 both become
    // String. The loop stops at the first id that settles it, and does not run when text is
    // already declared.
    std::uint8_t fractional = text ? 1 : 0;
    for (std::size_t i = 0; i < texts.size() && !fractional; ++i)
      coltype::note_fractional_cell(fractional, texts[i]);
    // Views into the strings of `ids`, which must stay unchanged until the frame is built.
    std::vector<std::optional<std::string_view>> cells(texts.begin(), texts.end());
    DataFrame frame;
    if (auto failed = fk::add_id_column(frame, id_column, cells,
                                        fractional ? ColumnKind::String : ColumnKind::Int64))
      return fmt::format("manual nodes: {}", *failed);
    // A separate title column repeats the id's text, and stays String even where the ids are
    // Int64.
    if (title_column != id_column) {
      CellsOf<ColumnKind::String> titles(texts.begin(), texts.end());
      if (auto failed = frame.add_column(title_column, ColumnKind::String, std::move(titles)))
        return fmt::format("manual nodes: {}", *failed);
    }
    NodeUpsertResult upserted = bulk::upsert_node_rows(
        graph, frame, m->type_name, id_column,
        title_column != id_column ? std::optional<std::string_view>(title_column) : std::nullopt,
        std::nullopt);
    if (auto* message = std::get_if<std::string>(&upserted))
      return fmt::format("manual nodes '{}': {}", m->type_name, *message);
    const auto& counts = std::get<NodeOperationReport>(upserted);
    report.nodes_by_type[m->type_name] = counts.nodes_created + counts.nodes_updated;
  }
  return std::nullopt;
}

}  // namespace tovlex::blueprint::manual

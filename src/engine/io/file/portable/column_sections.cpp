#include "engine/io/file/portable/column_sections.h"

#include "engine/formats/codec/le_reader.h"

#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/mended_text_log.h"
#include "engine/graph/storage/spill_dirs.h"
#include "engine/formats/codec/compact.h"
#include "engine/io/file/mended_texts.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/util/deferred_warnings.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex::graph_file {
namespace {

constexpr std::uint32_t kMaxPackedColumns = 1000000;

bool is_reserved_column(std::string_view name) {
  return name == "__id__" || name == "__title__" || name == "__overflow_offsets__" ||
         name == "__overflow_data__";
}

[[noreturn]] void invalid_columns(std::string message) {
  throw EngineError::file_io(std::move(message), IoKind::InvalidData);
}

// Walks the record frames of a packed payload without copying any data block.
using FrameScanner = LeReader;

}  // namespace

namespace {

// The live slots of [begin, end) of each type, ascending, the types in order of first appearance.
struct TypeRun {
  InternedKey type;
  std::vector<std::uint32_t> nodes;
};

std::vector<TypeRun> type_runs(const NodeGraph& g, std::size_t begin, std::size_t end) {
  const std::uint8_t* live = g.node_live();
  const auto* nodes = g.node_weights();
  std::vector<TypeRun> runs;
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> run_of;
  // Nodes of one type mostly follow each other: the last type's list is kept at hand (only a
  // change of type looks the map up).
  std::optional<InternedKey> last_type;
  std::vector<std::uint32_t>* last_list = nullptr;
  for (std::size_t i = begin; i < end; ++i) {
    if (live[i] == 0) continue;
    const InternedKey type = nodes[i]->node_type;
    if (last_type != type) {
      auto [it, added] = run_of.try_emplace(type, runs.size());
      if (added) {
        runs.push_back(TypeRun{type, {}});
        // The first type of a range usually fills it.
        if (runs.size() == 1) runs.back().nodes.reserve(end - i);
      }
      last_list = &runs[it->second].nodes;
      last_type = type;
    }
    last_list->push_back(static_cast<std::uint32_t>(i));
  }
  return runs;
}

}  // namespace

TypeNodeLists type_node_lists(const GraphSlots& backend) {
  TypeNodeLists out;
  const NodeGraph& g = backend.graph;
  const std::size_t slots = g.node_slot_count();
  // The records are read once each, in slot order; a large graph's are read in chunks on the
  // pool and the chunks' runs joined in slot order, so every list is ascending as before.
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<std::vector<TypeRun>> parts;
  if (slots < 2 * kChunk) {
    parts.push_back(type_runs(g, 0, slots));
  } else {
    parts = parallel::run_region(slots, kChunk, [&](const parallel::Chunk& c) {
      return type_runs(g, c.begin, c.end);
    });
  }
  // One part holds each type once: its lists move in whole.
  if (parts.size() == 1) {
    for (TypeRun& run : parts[0]) out.emplace(run.type, std::move(run.nodes));
    return out;
  }
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> sizes;
  for (const auto& part : parts)
    for (const TypeRun& run : part) sizes[run.type] += run.nodes.size();
  for (const auto& [type, size] : sizes) out[type].reserve(size);
  for (const auto& part : parts)
    for (const TypeRun& run : part) {
      std::vector<std::uint32_t>& list = out[run.type];
      list.insert(list.end(), run.nodes.begin(), run.nodes.end());
    }
  return out;
}

std::vector<std::string> absent_declared_columns(
    const TextMap& declared, const std::set<std::string, std::less<>>& packed_names) {
  // The map is ordered by std::string comparison, which is byte order.
  std::vector<std::string> out;
  for (const auto& [name, kind] : declared)
    if (!packed_names.contains(name)) out.push_back(name);
  return out;
}

std::vector<std::string> scan_packed_column_names(ByteView payload) {
  FrameScanner in(payload);
  const std::uint32_t count = in.u32();
  if (count > kMaxPackedColumns) invalid_columns("packed column store declares too many columns");
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i) {
    ByteView raw = in.take(in.u16());
    std::string_view name(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (auto err = binary_codec::first_utf8_error(name))
      invalid_columns(fmt::format("invalid column name: {}", binary_codec::describe_utf8_error(*err)));
    in.skip(in.u16());  // kind
    const std::uint64_t at = in.pos();
    const std::uint64_t len = in.u64();
    if (len > std::numeric_limits<std::uint64_t>::max() - at - 8)
      invalid_columns("packed column offset overflow");
    if (at + 8 + len > in.size()) invalid_columns(fmt::format("packed column '{}' is truncated", name));
    in.skip(len);
    if (!is_reserved_column(name)) names.emplace_back(name);
  }
  return names;
}

std::optional<std::string> column_spill_base(std::span<const PortableColumnSection> entries) {
  if (entries.empty()) return std::nullopt;
  return spill_dirs::create_portable_dir(spill_dirs::kPortablePrefix);
}

PrefetchedColumnSections prefetch_column_sections(SectionCursor cursor,
                                                  std::span<const PortableColumnSection> entries,
                                                  const std::optional<std::string>& spill_base) noexcept {
  PrefetchedColumnSections out;
  try {
    out.sections.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const PortableColumnSection& entry = entries[i];
      PrefetchedColumnSection& section = out.sections.emplace_back();
      Bytes payload;
      try {
        ByteView stored =
            cursor.read_section(entry.compressed_size, column_section_key(entry.type_name));
        payload = decode_section(stored);
      } catch (...) {
        section.read_fault = std::current_exception();
        return out;
      }
      try {
        section.names = scan_packed_column_names(payload);
      } catch (...) {
        section.names_fault = std::current_exception();
        continue;
      }
      // The texts the decoding mends are kept with the section, to be named once its nodes are
      // known (this may run on another thread than the rest of the load).
      MendedTextLog log;
      {
        MendedTextLog::Scope scope(&log, entry.type_name);
        section.decoded = ColumnStore::decode_packed_section(
            payload, entry.row_count, fmt::format("{}/type_{}", *spill_base, i));
      }
      section.mended = log.take();
    }
    out.cursor_after = cursor;
  } catch (...) {
    // Only memory can run out here; the section's turn reports it.
    if (out.sections.empty()) out.sections.emplace_back();
    out.sections.back().read_fault = std::current_exception();
    out.cursor_after.reset();
  }
  return out;
}

void load_column_sections(GraphSlots& backend, const TypeNodeLists& node_lists,
                          ColumnLoadContext context, SectionCursor& cursor,
                          std::span<const PortableColumnSection> entries) {
  // One private directory per load, made only when there is something that might spill into it.
  const std::optional<std::string> spill_base = column_spill_base(entries);
  if (spill_base) context.spill_registry.add(*spill_base);
  PrefetchedColumnSections prefetched = prefetch_column_sections(cursor, entries, spill_base);
  load_prefetched_column_sections(backend, node_lists, context, cursor, entries,
                                  std::move(prefetched));
}

void load_prefetched_column_sections(GraphSlots& backend, const TypeNodeLists& node_lists,
                                     ColumnLoadContext context, SectionCursor& cursor,
                                     std::span<const PortableColumnSection> entries,
                                     PrefetchedColumnSections prefetched) {
  std::vector<InternedKey> loaded_types;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PortableColumnSection& entry = entries[i];
    PrefetchedColumnSection& section = prefetched.sections.at(i);
    if (section.read_fault) std::rethrow_exception(section.read_fault);

    const InternedKey type_key = InternedKey::from_name(entry.type_name);
    // The store is kept under its type's name: the graph must be able to name it again, also when
    // no node of the type is left (a type emptied before its save has a store of no rows).
    if (auto collision = context.interner.try_intern(type_key, entry.type_name))
      invalid_columns(collision->message());
    auto list = node_lists.find(type_key);
    const std::size_t nodes = list == node_lists.end() ? 0 : list->second.size();
    if (nodes != entry.row_count)
      invalid_columns(fmt::format("column section {} for '{}' declares {} rows; topology has {}", i,
                          entry.type_name, entry.row_count, nodes));

    if (section.names_fault) std::rethrow_exception(section.names_fault);
    std::vector<std::string> names = std::move(section.names);
    std::set<std::string, std::less<>> packed(names.begin(), names.end());
    for (std::string& name : absent_declared_columns(entry.columns, packed))
      names.push_back(std::move(name));

    std::vector<InternedKey> keys;
    keys.reserve(names.size());
    for (const std::string& name : names) {
      const InternedKey key = InternedKey::from_name(name);
      if (auto collision = context.interner.try_intern(key, name)) invalid_columns(collision->message());
      keys.push_back(key);
    }
    Arc<ColumnKeyMap> layout;
    try {
      layout = make_arc<ColumnKeyMap>(column_store::intern_key_list(keys));
    } catch (const EngineError& e) {
      if (e.io_kind() == IoKind::OutOfMemory) throw;
      invalid_columns(fmt::format("invalid packed column store: {}", e.display()));
    }

    ColumnKindMap kinds;
    if (auto meta = context.node_type_metadata.find(entry.type_name);
        meta != context.node_type_metadata.end())
      kinds.insert(meta->second.begin(), meta->second.end());

    ColumnStore store = ColumnStore::read_packed_section(layout, kinds, context.interner,
                                                         std::move(section.decoded));
    warn_of_mended_texts(entry.type_name, section.mended, [&](std::uint32_t row) {
      std::optional<Value> id;
      if (store.id_column) id = store.id_column->get(row);
      if ((!id || id->is_null()) && list != node_lists.end() && row < list->second.size()) {
        if (const NodeData* record = backend.graph.node_weight(list->second[row]))
          id = record->id;
      }
      return id ? std::move(*id) : Value::null();
    });
    backend.column_stores.insert_or_assign(type_key, make_arc<ColumnStore>(std::move(store)));
    loaded_types.push_back(type_key);
  }
  if (prefetched.cursor_after) cursor = *prefetched.cursor_after;

  // Every store has loaded: only now do nodes leave their inline form, so a failure above leaves
  // no node pointing at a row that does not exist.
  // Each record is touched once and alone, so a large type is switched on the pool.
  for (InternedKey type : loaded_types) {
    auto list = node_lists.find(type);
    if (list == node_lists.end()) continue;
    const ColumnStore& store = *backend.column_stores.at(type);
    const bool store_keeps_identity = store.id_column || store.title_column || store.mapped;
    const std::vector<std::uint32_t>& nodes = list->second;
    const auto switch_rows = [&](std::size_t begin, std::size_t end) {
      for (std::size_t row = begin; row < end; ++row) {
        NodeData* record = backend.graph.node_weight_mut(nodes[row]);
        if (record == nullptr) continue;
        record->properties = ColumnarRow{static_cast<std::uint32_t>(row)};
        // Records of a columnar save already hold none; only a value is cleared.
        if (store_keeps_identity) {
          if (!record->id.is_null()) record->id = Value::null();
          if (!record->title.is_null()) record->title = Value::null();
        }
      }
    };
    constexpr std::size_t kSwitchChunk = 1 << 16;
    if (nodes.size() < 2 * kSwitchChunk) {
      switch_rows(0, nodes.size());
    } else {
      parallel::for_each_chunk(nodes.size(), kSwitchChunk,
                               [&](const parallel::Chunk& c) { switch_rows(c.begin, c.end); });
    }
  }
}

}  // namespace tovlex::graph_file

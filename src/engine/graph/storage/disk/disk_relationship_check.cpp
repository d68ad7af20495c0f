// DiskGraph::check_saved_relationships: one pass over the relationship files a load opened.
//
// The open maps the sections without reading them; a damaged byte would otherwise only show
// when a walk reaches it, or never: an adjacency entry that still names a node and an edge the
// graph has silently changes what a walk returns. The pass reads the files once, in pieces and
// in parallel, in place through their mappings (each piece is asked ahead from the disk and its
// pages are let go once read, so the process's resident set does not grow), and refuses the
// first fault naming its file:
// - every live relationship record joins two node slots and names a relationship type the
//   graph's names know;
// - every node's offsets lie inside its adjacency array and never decrease;
// - every adjacency entry is vacant or names a node slot and a relationship record;
// - the outgoing entries (with the overflow lists) hold exactly the live records, each under
//   its source and naming its target, and the incoming ones the same from the other end. The
//   entries are compared with the records through an order-independent sum of a 64-bit mix of
//   (relationship, source, target) and a count, so neither side is read out of order.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

constexpr std::size_t kCheckChunkBytes = std::size_t{16} << 20;
constexpr std::size_t kCheckPieceBytes = std::size_t{1} << 20;

std::uint64_t check_mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The contribution of one relationship to the sums both sides must agree on. The multiplier is
// odd and the mix a bijection, so an entry that differs from its record in any one of the three
// numbers always changes its side's sum.
std::uint64_t relationship_mark(std::uint32_t edge, std::uint32_t source, std::uint32_t target) {
  return check_mix((std::uint64_t{edge} * 0xD6E8FEB86659FD93ull) ^
                   ((std::uint64_t{source} << 32) | target));
}

// Reads a section's items a piece at a time, in place. A mapped section is read through its
// mapping, and each piece's pages are let go again once read (they stay in the page cache), so
// that the pass neither copies the files nor leaves them in the process's resident set.
template <class T>
class SectionReader {
 public:
  explicit SectionReader(const MmapOrVec<T>& section)
      : items_(section.as_slice()), mapped_(section.is_mapped()) {}

  // Items [at, at + n). A mapped piece is asked from the disk as a whole first: the mappings of
  // the adjacency are advised for random reads, which would otherwise fault it in a page at a
  // time.
  const T* read(std::size_t at, std::size_t n) const {
    if (mapped_ && n > 0) advise(at, n, MADV_WILLNEED, false);
    return items_.data() + at;
  }

  // The caller is done with items [at, at + n): the whole pages among them leave the resident
  // set (advisory; a later read maps them again from the page cache).
  void done(std::size_t at, std::size_t n) const {
    if (mapped_ && n > 0) advise(at, n, MADV_DONTNEED, true);
  }

 private:
  // Advises the pages of items [at, at + n): every page they touch, or with `inner` only the
  // pages they fill (a page shared with a neighbouring piece stays).
  void advise(std::size_t at, std::size_t n, int advice, bool inner) const {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(items_.data() + at);
    const auto to = reinterpret_cast<std::uintptr_t>(items_.data() + at + n);
    const std::uintptr_t first = inner ? (from + page - 1) & ~(page - 1) : from & ~(page - 1);
    const std::uintptr_t last = inner ? to & ~(page - 1) : (to + page - 1) & ~(page - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
  }

  std::span<const T> items_;
  bool mapped_ = false;
};

struct CheckTally {
  std::optional<std::string> fault;  // the chunk's first fault
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
};

// The first fault of the chunks (in item order) and the sums and counts of all of them.
CheckTally merge_tallies(std::vector<CheckTally> parts) {
  CheckTally out;
  for (CheckTally& p : parts) {
    if (!out.fault && p.fault) out.fault = std::move(p.fault);
    out.sum += p.sum;
    out.count += p.count;
  }
  return out;
}

[[noreturn]] void refuse_section(const std::string& path, const char* label,
                                 const std::string& what) {
  throw EngineError::file_format(
      path.empty() ? std::string(label) : path,
      fmt::format("damaged disk graph {} section: {}", label, what));
}

// A saved index from type keys to runs of items: `types` ascending, one offset per type and
// one more, never decreasing, the last the number of runs `items` holds (each `width` values,
// the first of which names a node slot). Counts and lookups trust these without a check.
void check_keyed_runs(const MmapOrVec<std::uint64_t>& types,
                      const MmapOrVec<std::uint64_t>& offsets, const MmapOrVec<std::uint32_t>& items,
                      std::uint64_t width, std::uint64_t node_bound, const char* types_label,
                      const char* offsets_label, const char* items_label) {
  const std::uint64_t n = types.len();
  if (n == 0) {
    if (offsets.len() > 1 || (offsets.len() == 1 && offsets.get(0) != 0))
      refuse_section(offsets.path(), offsets_label,
                     fmt::format("{} offsets for no types", offsets.len()));
    return;
  }
  if (offsets.len() != n + 1)
    refuse_section(offsets.path(), offsets_label,
                   fmt::format("{} offsets for {} types (one more than the types is due)",
                               offsets.len(), n));
  if (items.len() % width != 0)
    refuse_section(items.path(), items_label,
                   fmt::format("{} values, not a whole number of entries of {}", items.len(),
                               width));
  for (std::uint64_t k = 1; k < n; ++k)
    if (types.get(k - 1) >= types.get(k))
      refuse_section(types.path(), types_label,
                     fmt::format("type keys out of order at entry {}", k));
  const std::uint64_t runs = items.len() / width;
  for (std::uint64_t k = 0; k < n; ++k)
    if (offsets.get(k) > offsets.get(k + 1))
      refuse_section(offsets.path(), offsets_label,
                     fmt::format("offset {} ({}) is above the next one ({})", k, offsets.get(k),
                                 offsets.get(k + 1)));
  if (offsets.get(n) != runs)
    refuse_section(offsets.path(), offsets_label,
                   fmt::format("the last offset is {} but {} holds {} entries", offsets.get(n),
                               items.path().empty() ? std::string(items_label) : items.path(),
                               runs));
  for (std::uint64_t r = offsets.get(0); r < runs; ++r)
    if (items.get(r * width) >= node_bound)
      refuse_section(items.path(), items_label,
                     fmt::format("entry {} names node slot {} of {}", r, items.get(r * width),
                                 node_bound));
}

}  // namespace

void DiskGraph::check_saved_relationships(
    FunctionRef<bool(InternedKey)> known_type) const {
  const DiskSections& s = *sections_;
  const std::uint64_t node_bound = s.node_slots.len();
  const std::uint64_t edge_bound = s.endpoints.len();

  // ---- the derived indexes: peer counts and the connection-type sources ----
  check_keyed_runs(s.peer_types, s.peer_offsets, s.peer_entries, 2, node_bound,
                   "peer count types", "peer count offsets", "peer count entries");
  check_keyed_runs(s.conn_types, s.conn_offsets, s.conn_sources, 1, node_bound,
                   "connection-type index types", "connection-type index offsets",
                   "connection-type index sources");

  // ---- relationship records ----
  // Removed relationships keep their indices; entries that still name one are not counted.
  std::vector<bool> removed;         // what the adjacency passes skip
  std::vector<bool> removed_found;   // what the record pass found
  CheckTally records;
  const auto read_records = [&] {
    const SectionReader<EdgeEndpoint> reader(s.endpoints);
    const std::size_t per_chunk = kCheckChunkBytes / sizeof(EdgeEndpoint);
    const std::size_t per_piece = kCheckPieceBytes / sizeof(EdgeEndpoint);
    struct RecordTally {
      CheckTally tally;
      std::vector<std::uint32_t> vacant;
    };
    std::vector<RecordTally> parts = parallel::run_region(
        static_cast<std::size_t>(edge_bound), per_chunk, [&](const parallel::Chunk& c) {
          RecordTally t;
          // Relationships of one type usually follow each other: the last type found known
          // is kept at hand.
          std::optional<std::uint64_t> known;
          for (std::size_t at = c.begin; at < c.end && !t.tally.fault; at += per_piece) {
            const std::size_t n = std::min(per_piece, c.end - at);
            const EdgeEndpoint* piece = reader.read(at, n);
            for (std::size_t i = 0; i < n; ++i) {
              const EdgeEndpoint ep = piece[i];
              const auto e = static_cast<std::uint32_t>(at + i);
              if (ep.tombstone()) {
                t.vacant.push_back(e);
                continue;
              }
              if (ep.source >= node_bound || ep.target >= node_bound) {
                t.tally.fault = fmt::format("edge {} joins nodes {} and {} of {}", e, ep.source,
                                            ep.target, node_bound);
                break;
              }
              const std::uint64_t type = ep.connection_type.as_u64();
              if (known != type) {
                if (!known_type(ep.connection_type)) {
                  t.tally.fault = fmt::format(
                      "edge {} has the relationship type {}, which the graph's names do not hold",
                      e, type);
                  break;
                }
                known = type;
              }
              t.tally.sum += relationship_mark(e, ep.source, ep.target);
              ++t.tally.count;
            }
            reader.done(at, n);
          }
          return t;
        });
    std::vector<CheckTally> tallies;
    tallies.reserve(parts.size());
    bool any_vacant = false;
    for (RecordTally& p : parts) {
      any_vacant = any_vacant || !p.vacant.empty();
      tallies.push_back(std::move(p.tally));
    }
    if (any_vacant) {
      removed_found.assign(static_cast<std::size_t>(edge_bound), false);
      for (const RecordTally& p : parts)
        for (std::uint32_t e : p.vacant) removed_found[e] = true;
    }
    records = merge_tallies(std::move(tallies));
  };

  // ---- adjacency, one direction ----
  const auto direction = [&](bool outgoing) -> CheckTally {
    const MmapOrVec<std::uint64_t>& offsets = outgoing ? s.out_offsets : s.in_offsets;
    const MmapOrVec<AdjacencyEntry>& entries = outgoing ? s.out_edges : s.in_edges;
    const std::uint64_t entry_count = entries.len();
    const std::uint64_t rows = offsets.len() == 0 ? 0 : offsets.len() - 1;
    const SectionReader<std::uint64_t> offset_reader(offsets);
    const SectionReader<AdjacencyEntry> entry_reader(entries);
    // Node ranges sized so that a chunk reads about a chunk's worth of entries on average.
    const std::size_t per_chunk = static_cast<std::size_t>(std::max<std::uint64_t>(
        1024, rows == 0 ? 1 : rows * (kCheckChunkBytes / sizeof(AdjacencyEntry)) /
                                  std::max<std::uint64_t>(1, entry_count)));
    const std::size_t per_piece = kCheckPieceBytes / sizeof(AdjacencyEntry);
    struct DirectionTally {
      CheckTally tally;
      bool offsets_fault = false;
    };
    std::vector<DirectionTally> parts = parallel::run_region(
        static_cast<std::size_t>(rows), per_chunk, [&](const parallel::Chunk& c) {
          DirectionTally t;
          const std::uint64_t* offs = offset_reader.read(c.begin, c.size() + 1);
          struct Release {
            const SectionReader<std::uint64_t>& reader;
            const parallel::Chunk& c;
            ~Release() { reader.done(c.begin, c.size() + 1); }
          } release{offset_reader, c};
          for (std::size_t k = 0; k <= c.size(); ++k) {
            const bool backwards = k > 0 && offs[k] < offs[k - 1];
            if (offs[k] > entry_count || backwards) {
              t.tally.fault = fmt::format("offset {} is {} (adjacency holds {} entries)",
                                          c.begin + k, offs[k], entry_count);
              t.offsets_fault = true;
              return t;
            }
          }
          std::size_t node = 0;  // position in the chunk of the node owning the entry
          const std::uint64_t first = offs[0], last = offs[c.size()];
          for (std::uint64_t at = first; at < last; at += per_piece) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_piece, last - at));
            const AdjacencyEntry* piece = entry_reader.read(static_cast<std::size_t>(at), n);
            for (std::size_t i = 0; i < n; ++i) {
              const std::uint64_t position = at + i;
              while (position >= offs[node + 1]) ++node;
              const AdjacencyEntry a = piece[i];
              if (a.edge == kNoIndex) continue;
              if (a.edge >= edge_bound || a.peer >= node_bound) {
                t.tally.fault = fmt::format("entry {} names edge {} and node {}", position, a.edge,
                                            a.peer);
                return t;
              }
              if (!removed.empty() && removed[a.edge]) continue;
              const auto owner = static_cast<std::uint32_t>(c.begin + node);
              t.tally.sum += outgoing ? relationship_mark(a.edge, owner, a.peer)
                                      : relationship_mark(a.edge, a.peer, owner);
              ++t.tally.count;
            }
            entry_reader.done(static_cast<std::size_t>(at), n);
          }
          return t;
        });
    CheckTally out;
    for (DirectionTally& p : parts) {
      if (!out.fault && p.tally.fault) {
        out.fault = std::move(p.tally.fault);
        if (p.offsets_fault)
          refuse_section(offsets.path(), outgoing ? "out offsets" : "in offsets", *out.fault);
        refuse_section(entries.path(), outgoing ? "out edges" : "in edges", *out.fault);
      }
      out.sum += p.tally.sum;
      out.count += p.tally.count;
    }
    // Relationships added after the sections were built are listed beside them.
    const auto& overflow = outgoing ? overflow_out_ : overflow_in_;
    for (const auto& [owner, list] : overflow) {
      for (const AdjacencyEntry& a : list) {
        if (a.edge == kNoIndex || a.edge >= edge_bound) continue;
        if (!removed.empty() && removed[a.edge]) continue;
        out.sum += outgoing ? relationship_mark(a.edge, owner, a.peer)
                            : relationship_mark(a.edge, a.peer, owner);
        ++out.count;
      }
    }
    return out;
  };

  // Without removed relationships the three files are read side by side; when the records show
  // removed ones after all, the adjacency is read again without them.
  CheckTally out_side, in_side;
  const auto read_adjacency = [&] {
    parallel::join([&] { out_side = direction(true); }, [&] { in_side = direction(false); });
  };
  if (has_tombstones_) {
    read_records();
    if (records.fault) refuse_section(s.endpoints.path(), "edge endpoints", *records.fault);
    removed = std::move(removed_found);
    read_adjacency();
  } else {
    std::exception_ptr adjacency_fault;
    parallel::join(read_records, [&] {
      try {
        read_adjacency();
      } catch (...) {
        adjacency_fault = std::current_exception();
      }
    });
    // A damaged record is named before the adjacency that disagrees with it.
    if (records.fault) refuse_section(s.endpoints.path(), "edge endpoints", *records.fault);
    if (!removed_found.empty()) {
      removed = std::move(removed_found);
      read_adjacency();
    } else if (adjacency_fault) {
      std::rethrow_exception(adjacency_fault);
    }
  }
  const bool out_agrees = out_side.sum == records.sum && out_side.count == records.count;
  const bool in_agrees = in_side.sum == records.sum && in_side.count == records.count;
  if (out_agrees && in_agrees) return;
  if (!out_agrees && !in_agrees)
    refuse_section(s.endpoints.path(), "edge endpoints",
                   fmt::format("its {} live relationship records agree with neither the outgoing "
                               "({} entries) nor the incoming ({} entries) adjacency",
                               records.count, out_side.count, in_side.count));
  const bool out_bad = !out_agrees;
  refuse_section(out_bad ? s.out_edges.path() : s.in_edges.path(),
                 out_bad ? "out edges" : "in edges",
                 fmt::format("its {} entries do not list the {} live relationship records of "
                             "{}: an entry names another node or relationship than its record",
                             out_bad ? out_side.count : in_side.count, records.count,
                             s.endpoints.path().empty() ? std::string("the edge endpoints")
                                                        : s.endpoints.path()));
}

}  // namespace tovlex

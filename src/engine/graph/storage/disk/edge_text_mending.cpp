#include "engine/graph/storage/disk/edge_text_mending.h"

#include <exception>
#include <span>

#include "engine/formats/codec/compact.h"
#include "engine/formats/codec/text_mending.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/formats/codec/value_walk.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

// Whether the walk vouches for the whole record: every value well formed with UTF-8 text.
// Values it does not walk (date-times, graph values) leave the record to the full decode.
bool record_walks_clean(std::span<const std::uint8_t> record) {
  binary_codec::WalkCursor cursor{record.data(), record.size()};
  const std::optional<std::uint64_t> count = binary_codec::read_varint_u64(cursor);
  if (!count) return false;
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (!binary_codec::read_varint_u64(cursor)) return false;
    if (binary_codec::walk_value(cursor, 0) == binary_codec::WalkResult::Undecided) return false;
  }
  return cursor.left == 0;
}

// The keys of the record whose values held a text the decode had to mend.
void note_mended_keys(std::uint32_t e, std::span<const std::uint8_t> record,
                      std::vector<MendedEdgeText>& out) {
  std::vector<MendedEdgeText> found;
  try {
    binary_codec::TextMending mending;
    binary_codec::Reader r(record);
    const std::uint64_t n = r.len();
    for (std::uint64_t k = 0; k < n; ++k) {
      const InternedKey key(r.u64());
      const std::size_t before = mending.mended();
      binary_codec::read_value(r);
      if (mending.mended() != before) found.push_back({e, key});
    }
  } catch (const std::exception&) {
    return;  // damaged: the read that meets it refuses it with the file named
  }
  out.insert(out.end(), found.begin(), found.end());
}

}  // namespace

std::vector<MendedEdgeText> find_mended_edge_texts(const PersistedEdgeProps& props) {
  const std::span<const std::uint64_t> offs = props.offsets.as_slice();
  const std::span<const std::uint8_t> heap = props.heap.as_slice();
  const std::size_t records = static_cast<std::size_t>(props.records());
  std::vector<std::vector<MendedEdgeText>> parts = parallel::run_region(
      records, std::size_t{1} << 15, [&](const parallel::Chunk& c) {
        std::vector<MendedEdgeText> part;
        for (std::size_t e = c.begin; e < c.end; ++e) {
          const std::uint64_t start = offs[e];
          const std::uint64_t end = offs[e + 1];
          if (start >= end || end > heap.size()) continue;
          const std::span<const std::uint8_t> record = heap.subspan(start, end - start);
          if (!record_walks_clean(record))
            note_mended_keys(static_cast<std::uint32_t>(e), record, part);
        }
        return part;
      });
  std::vector<MendedEdgeText> out;
  for (std::vector<MendedEdgeText>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace tovlex

#include "engine/graph/storage/disk/edge_text_mending.h"

#include <exception>
#include <span>
#include <string_view>

#include "engine/formats/codec/compact.h"
#include "engine/formats/codec/text_mending.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"

namespace tovlex {

namespace {

// A screen of the records' values for text, faster than a decode: numbers are stepped over
// without being read. Whatever it does not vouch for (bad text, a malformed value, a kind it
// does not step over) goes to the full decode, which decides.
class TextScreen {
 public:
  explicit TextScreen(std::span<const std::uint8_t> record)
      : at_(record.data()), end_(record.data() + record.size()) {}

  // Whether every value of the record is well formed with UTF-8 text.
  bool record_clean() {
    std::uint64_t count = 0;
    if (!length(count)) return false;
    for (std::uint64_t i = 0; i < count; ++i)
      if (!skip_varint() || !value(0)) return false;
    return at_ == end_;
  }

 private:
  static constexpr unsigned kMaxDepth = 128;

  bool skip_varint() {
    for (unsigned i = 0; i < 10 && at_ < end_; ++i)
      if (*at_++ < 0x80) return true;
    return false;
  }
  bool length(std::uint64_t& out) {
    out = 0;
    for (unsigned i = 0; i < 10 && at_ < end_; ++i) {
      const std::uint8_t byte = *at_++;
      out |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) return true;
    }
    return false;
  }
  bool skip(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(end_ - at_)) return false;
    at_ += n;
    return true;
  }
  bool text() {
    std::uint64_t n = 0;
    if (!length(n) || n > static_cast<std::uint64_t>(end_ - at_)) return false;
    const std::string_view bytes(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(n));
    at_ += n;
    return is_valid_utf8(bytes);
  }
  bool value(unsigned depth) {
    std::uint64_t variant = 0;
    if (depth > kMaxDepth || !length(variant)) return false;
    switch (variant) {
      case 0:   // UniqueId
      case 1:   // Int64
      case 8:   // NodeRef
        return skip_varint();
      case 2: return skip(8);   // Float64
      case 3: return text();    // String
      case 4: return skip(1);   // Boolean
      case 6: return skip(16);  // Point
      case 7: return true;      // Null
      case 9: return skip_varint() && skip_varint() && skip_varint();  // Duration
      case 13:    // List
      case 14: {  // Map
        std::uint64_t count = 0;
        if (!length(count)) return false;
        for (std::uint64_t i = 0; i < count; ++i) {
          if (variant == 14 && !text()) return false;
          if (!value(depth + 1)) return false;
        }
        return true;
      }
      default: return false;  // date-times, graph values, timestamps: decoded in full
    }
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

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
    if (!r.at_end()) return;  // damaged, as below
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
          if (!TextScreen(record).record_clean())
            note_mended_keys(static_cast<std::uint32_t>(e), record, part);
        }
        return part;
      });
  std::vector<MendedEdgeText> out;
  for (std::vector<MendedEdgeText>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace tovlex

// The chunked read shared by the streamed foreign-key build and the junction build: column kinds
// settled before the first chunk is typed, then the chunks in input order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/blueprint/build/edges.h"
#include "engine/blueprint/build/prepass.h"
#include "engine/blueprint/build/report.h"
#include "engine/blueprint/document/json_content.h"
#include "engine/blueprint/input/row_table.h"
#include "engine/datatypes/data_frame.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::blueprint::edge_chunks {

// The chunks of an input, with the votes and key flags settled over the whole input.
class SettledChunks {
 public:
  // Opens the input, votes `to_vote` (columns without a declared type) and scans `to_scan`
  // (key columns) over the first chunk; when that leaves something open and the input holds
  // more than one chunk, settles them over every row (the filtered rows only, under a filter)
  // and opens the input again. The message of a failed open or read.
  static std::variant<SettledChunks, std::string> open(
      const InputSource& source, std::uint64_t chunk_rows, const OrderedMap<GenericValue>& filter,
      const std::vector<std::string>& to_vote, const std::vector<std::string>& to_scan);

  // The next chunk (filtered under a filter), nothing after the last, or a read's message.
  std::optional<RowTableResult> next();

  VoteMap votes;
  FlagMap flags;
  bool full_pass = false;

 private:
  std::unique_ptr<RowChunks> chunks_;
  std::optional<RowTable> first_;
  const OrderedMap<GenericValue>* filter_ = nullptr;
};

}  // namespace tovlex::blueprint::edge_chunks

namespace tovlex::blueprint::edge_chunks {

// The (source id, target type, target id) pairs the chunks of one build have written, kept as
// fingerprints in Bloom filters that grow by doubling: memory stays at about four bytes per pair
// (at two, a pair reported as written when it was not came up for one row in forty, and those
// rows take the far slower check of stored relationships).
// A pair may be reported as written when it was not (then its row goes through the check of
// stored relationships, which costs time and changes nothing); a written pair is never missed.
// Ids that the graph takes as one node (7, 7.0 and "7") give one fingerprint.
class WrittenPairs {
 public:
  // Per row of the frame: whether its pair may have been written before (by an earlier frame or
  // an earlier row of this one). Records the frame's pairs.
  std::vector<std::uint8_t> check_and_add(const DataFrame& frame, std::string_view source_column,
                                          std::string_view target_column, std::uint64_t target_tag);

 private:
  struct Layer {
    std::vector<std::uint64_t> words;
    std::uint64_t mask = 0;  // word count - 1
    std::uint64_t capacity = 0;
    std::uint64_t count = 0;
  };
  bool maybe_contains(std::uint64_t h) const;
  // Adds prints[r] for every row whose `skip` flag is 0.
  void add_all(const std::vector<std::uint64_t>& prints, const std::vector<std::uint8_t>& skip);
  std::vector<Layer> layers_;
};

// The frame's rows split by `flags` into (rows whose flag is 0, rows whose flag is 1), each in
// order with every column.
std::pair<DataFrame, DataFrame> split_rows(DataFrame frame, const std::vector<std::uint8_t>& flags);

// The parts `write_chunk_frame` writes one chunk's frame in, each with its hint; records the
// frame's pairs in `pairs`. Reads no graph, so a chunk's parts may be made while the chunk
// before it is written (the pairs of the chunks are still to be taken in input order).
std::vector<std::pair<DataFrame, fk::FreshTypeHint>> chunk_frame_parts(
    WrittenPairs* pairs, std::uint64_t target_tag, DataFrame frame,
    std::string_view source_id_column, std::string_view target_id_column);

// Writes one chunk's frame of a chunked build. With `pairs` (the relationship type was new when
// the build began, so only this build wrote its relationships) the rows whose pair no earlier
// chunk wrote go in as new, skipping the look at stored relationships, and the others merge
// into what the earlier chunks wrote; without, every row looks at the stored relationships.
// Either way a pair met in several chunks ends as one relationship, as in one frame.
std::uint64_t write_chunk_frame(DirGraph& graph, WrittenPairs* pairs, std::uint64_t target_tag,
                                DataFrame frame, std::string_view relationship_type,
                                std::string_view source_type, std::string_view source_id_column,
                                std::string_view target_type, std::string_view target_id_column,
                                BuildReport& report, fk::DeclaredKeys declared);

}  // namespace tovlex::blueprint::edge_chunks

// The chunked read shared by the streamed foreign-key build and the junction build: column kinds
// settled before the first chunk is typed, then the chunks in input order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/blueprint/build/prepass.h"
#include "engine/blueprint/document/json_content.h"
#include "engine/blueprint/input/row_table.h"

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

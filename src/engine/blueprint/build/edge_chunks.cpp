#include "engine/blueprint/build/edge_chunks.h"

#include "engine/blueprint/build/row_filter.h"
#include "engine/blueprint/build/typed_columns.h"

namespace tovlex::blueprint::edge_chunks {

namespace {

bool decided(const VoteMap& votes, const FlagMap& flags) {
  for (const auto& [_, v] : votes)
    if (!v.saw_text) return false;
  for (const auto& [_, f] : flags)
    if (!f) return false;
  return true;
}

}  // namespace

std::variant<SettledChunks, std::string> SettledChunks::open(
    const InputSource& source, std::uint64_t chunk_rows, const OrderedMap<GenericValue>& filter,
    const std::vector<std::string>& to_vote, const std::vector<std::string>& to_scan) {
  SettledChunks out;
  out.filter_ = filter.empty() ? nullptr : &filter;
  RowChunksResult opened = source.chunks(chunk_rows);
  if (auto* message = std::get_if<std::string>(&opened)) return std::move(*message);
  out.chunks_ = std::move(std::get<std::unique_ptr<RowChunks>>(opened));

  std::optional<RowTableResult> first = out.next();
  if (!first) return out;
  if (auto* message = std::get_if<std::string>(&*first)) return std::move(*message);
  RowTable& table = std::get<RowTable>(*first);
  const TextOrderedMap none;
  chunk_types::vote_chunk_columns(out.votes, table, to_vote, none);
  prepass::scan(out.flags, table, to_scan);
  if (out.votes.empty() && out.flags.empty()) {
    out.first_ = std::move(table);
    return out;
  }
  std::optional<RowTableResult> second = out.next();
  if (!second) {
    // The first chunk was the whole input: its answers are final and it is read once.
    out.first_ = std::move(table);
    return out;
  }
  out.full_pass = true;
  if (out.filter_) {
    // Only the rows the filter keeps count, so the settling pass reads filtered chunks.
    while (second && !decided(out.votes, out.flags)) {
      if (auto* message = std::get_if<std::string>(&*second)) return std::move(*message);
      RowTable& chunk = std::get<RowTable>(*second);
      chunk_types::vote_chunk_columns(out.votes, chunk, to_vote, none);
      prepass::scan(out.flags, chunk, to_scan);
      second = out.next();
    }
  } else if (auto failed = chunk_types::vote_full_pass(source, out.votes, out.flags)) {
    return std::move(*failed);
  }
  opened = source.chunks(chunk_rows);
  if (auto* message = std::get_if<std::string>(&opened)) return std::move(*message);
  out.chunks_ = std::move(std::get<std::unique_ptr<RowChunks>>(opened));
  return out;
}

std::optional<RowTableResult> SettledChunks::next() {
  if (first_) {
    std::optional<RowTableResult> out(std::move(*first_));
    first_.reset();
    return out;
  }
  std::optional<RowTableResult> chunk = chunks_->next();
  if (chunk && filter_)
    if (auto* table = std::get_if<RowTable>(&*chunk)) filter::row_mask(*table, *filter_);
  return chunk;
}

}  // namespace tovlex::blueprint::edge_chunks

// The term table of an RDF load: every resource's node key, numbered densely from 0 in order of
// first appearance. The numbers become the node ids of the loaded graph, so they never change
// once given.
//
// Keys live in a deque, which never moves an element it already holds, so the hash map can
// index them by view without a second copy of each key.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"

namespace tovlex::rdf {

class TermTable {
 public:
  // The key's index and whether it was new.
  std::pair<std::uint32_t, bool> intern(std::string_view key);
  std::optional<std::uint32_t> find(std::string_view key) const;
  const std::string& key(std::uint32_t index) const { return keys_[index]; }
  std::size_t size() const noexcept { return keys_.size(); }

 private:
  std::deque<std::string> keys_;
  absl::flat_hash_map<std::string_view, std::uint32_t, SipStringHash, std::equal_to<>> index_;
};

}  // namespace tovlex::rdf

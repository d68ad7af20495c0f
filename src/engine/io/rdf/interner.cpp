#include "engine/io/rdf/interner.h"

#include <limits>

#include "engine/util/error.h"

namespace tovlex::rdf {

std::pair<std::uint32_t, bool> TermTable::intern(std::string_view key) {
  if (auto it = index_.find(key); it != index_.end()) return {it->second, false};
  // Node ids are 32-bit: a file with more resources than that cannot become one graph.
  if (keys_.size() >= std::numeric_limits<std::uint32_t>::max())
    throw EngineError::invalid_argument(
        "load_rdf: the file names more than 4294967295 resources; load it with load_ntriples "
        "into a disk graph instead");
  const auto index = static_cast<std::uint32_t>(keys_.size());
  const std::string& stored = keys_.emplace_back(key);
  index_.emplace(std::string_view(stored), index);
  return {index, true};
}

std::optional<std::uint32_t> TermTable::find(std::string_view key) const {
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  return std::nullopt;
}

}  // namespace tovlex::rdf

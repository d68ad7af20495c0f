/*
 * Owned keys and borrowed views both end up in these two overloads, so a probe hashes exactly like
 * the stored key.
 */
#include "engine/graph/dir_graph/type_prop_key.h"

namespace tovlex {

std::size_t TypePropHash::operator()(std::pair<std::string_view, std::string_view> k) const noexcept {
  SipHasher13 h(key_);
  h.write_str(k.first);
  h.write_str(k.second);
  return static_cast<std::size_t>(h.finish());
}

std::size_t TypePropHash::operator()(
    std::pair<std::string_view, std::span<const std::string>> k) const noexcept {
  SipHasher13 h(key_);
  h.write_str(k.first);
  h.write_u64(k.second.size());
  // Order matters: ["a", "b"] and ["b", "a"] are different keys, so a lookup must pass the names
  // sorted.
  for (const std::string& s : k.second) h.write_str(s);
  return static_cast<std::size_t>(h.finish());
}

}  // namespace tovlex

/*
 * Finds a free key for an engine value whose usual name is taken by a stored property, and words
 * the warning about the move.
 */
#include "engine/graph/schema/engine_row_keys.h"

#include <algorithm>

#include <fmt/format.h>

namespace tovlex {

std::string engine_row_key(std::string_view wanted, const std::vector<std::string>& stored) {
  auto taken = [&](const std::string& key) {
    return std::find(stored.begin(), stored.end(), key) != stored.end();
  };
  std::string key(wanted);
  if (!taken(key)) return key;
  // With "type" and "node_type" both stored, the result is "_node_type". The loop ends because
  // each try is longer and the stored names are finite.
  key = wanted == "type" ? "node_type" : wanted == "score" ? "similarity" : "_" + key;
  while (taken(key)) key.insert(key.begin(), '_');
  return key;
}

std::string moved_row_key_warning(std::string_view method, std::string_view wanted,
                                  std::string_view moved, std::string_view what) {
  return fmt::format(
      "{0}: a property named '{1}' is stored on these nodes, so the rows give that property "
      "under '{1}' and {2} under '{3}'.",
      method, wanted, what, moved);
}

}  // namespace tovlex

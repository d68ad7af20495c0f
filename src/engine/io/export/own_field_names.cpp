/*
 * Picks free column names for properties that clash with fixed ones, and separately keeps a
 * mutex-guarded count of renames that is later turned into warning texts.
 */
#include "engine/io/export/own_field_names.h"

#include <algorithm>

namespace tovlex {

std::vector<std::string> columns_beside(const std::vector<std::string>& fixed,
                                        const std::vector<std::string>& properties,
                                        std::vector<RenamedColumn>& renamed) {
  auto among = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<std::string> out;
  out.reserve(properties.size());
  for (const std::string& p : properties) {
    if (!among(fixed, p)) {
      out.push_back(p);
      continue;
    }
    // The whole property list is checked because a later property keeps its own name: with "type"
    // fixed, "type" and "type_2" come out as "type_3" and "type_2". Checking `out` matters when a
    // clashing property is listed twice.
    std::string column = free_field_name(p, [&](std::string_view candidate) {
      return among(fixed, candidate) || among(properties, candidate) || among(out, candidate);
    });
    renamed.push_back(RenamedColumn{p, column});
    out.push_back(std::move(column));
  }
  return out;
}

void RenameTally::add(const std::map<Key, std::uint64_t>& counts) {
  if (counts.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, n] : counts) counts_[key] += n;
}

std::vector<std::string> RenameTally::warnings(std::string_view format,
                                               std::string_view (*why)(const Key&)) const {
  // The lock is held while `why` runs, so `why` must not call back into this tally: the mutex is
  // not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, n] : counts_)
    out.push_back(fmt::format(
        "{}: the property '{}' of {} {}(s) of type '{}' is written as '{}', since '{}' is {}",
        format, key.property, n, key.holder, key.type, key.written, key.property, why(key)));
  return out;
}

}  // namespace tovlex

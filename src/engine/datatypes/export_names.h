// The name sequences an export walks when it hands out file names.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace tovlex {

// Every name of `first` in order, then every name of `second` in order that `excluded` does not
// hold.
inline std::vector<std::string> export_names_excluding(
    std::span<const std::string> first, std::span<const std::string> second,
    const absl::flat_hash_set<std::string>& excluded) {
  std::vector<std::string> out(first.begin(), first.end());
  for (const std::string& name : second)
    if (!excluded.contains(name)) out.push_back(name);
  return out;
}

// For every name of `names` in order that `mapped` holds, its mapped text; other names are
// skipped.
inline std::vector<std::string> export_names_mapped(
    std::span<const std::string> names, const absl::flat_hash_map<std::string, std::string>& mapped) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (auto it = mapped.find(name); it != mapped.end()) out.push_back(it->second);
  return out;
}

}  // namespace tovlex

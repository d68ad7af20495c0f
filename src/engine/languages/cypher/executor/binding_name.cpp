#include "engine/languages/cypher/executor/binding_name.h"

#include <array>
#include <mutex>

#include <absl/container/node_hash_set.h>

#include "engine/util/fork_safety.h"

namespace tovlex::cypher {

namespace {

// Every name once, never freed: bindings anywhere (rows kept by a cache, a thread's last rows)
// may point at it until the process ends. Its lock is a leaf, as an allocator's: a name may be
// made under any other lock.
struct NameTable {
  ForkSafeMutex<fork_safety::Rank::Mapping> mutex;
  absl::node_hash_set<std::string> names;  // a name keeps its place as the table grows
};

NameTable& name_table() {
  static auto* table = new NameTable();
  return *table;
}

// The names this thread found last: a statement binds the same few names row after row, so
// nearly every look-up ends here without the table's lock.
struct RecentNames {
  static constexpr std::size_t kSize = 16;
  std::array<const std::string*, kSize> names{};
  std::size_t next = 0;
};

}  // namespace

const std::string& BindingName::empty_text() noexcept {
  static const std::string* empty = new std::string();
  return *empty;
}

const std::string& BindingName::shared_text(std::string_view name) {
  if (name.empty()) return empty_text();
  thread_local RecentNames recent;
  for (const std::string* seen : recent.names) {
    if (seen != nullptr && *seen == name) return *seen;
  }
  NameTable& table = name_table();
  const std::string* found;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto known = table.names.find(absl::string_view(name.data(), name.size()));
    found = known != table.names.end() ? &*known : &*table.names.emplace(name).first;
  }
  recent.names[recent.next] = found;
  recent.next = (recent.next + 1) % RecentNames::kSize;
  return *found;
}

}  // namespace tovlex::cypher

#include "engine/languages/cypher/executor/binding_name.h"

#include <array>
#include <mutex>
#include <unordered_set>

#include "engine/util/fork_safety.h"

namespace tovlex::cypher {

namespace {

// Every name once, never freed: bindings anywhere (rows kept by a cache, a thread's last rows)
// may point at it until the process ends. Its lock is a leaf, as an allocator's: a name may be
// made under any other lock.
struct NameTable {
  ForkSafeMutex<fork_safety::Rank::Mapping> mutex;
  std::unordered_set<std::string> names;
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
    found = &*table.names.emplace(name).first;
  }
  recent.names[recent.next] = found;
  recent.next = (recent.next + 1) % RecentNames::kSize;
  return *found;
}

}  // namespace tovlex::cypher

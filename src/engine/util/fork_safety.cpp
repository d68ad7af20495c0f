#include "engine/util/fork_safety.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <new>
#include <utility>

#include "engine/util/error.h"

namespace tovlex::fork_safety {

Registration make_registration(std::uint64_t id) noexcept;

namespace {

enum class ForkLockKind : unsigned char { Mutex, SharedMutex, RenewedMutex, ChildReset };

struct ForkLockEntry {
  ForkLockKind kind;
  void* lock;
  void (*reset)() = nullptr;
};

// Keyed by (rank, registration number): the map's order is the order of acquisition.
using ForkLockKey = std::pair<int, std::uint64_t>;

struct ForkRegistry {
  std::mutex mutex;
  std::map<ForkLockKey, ForkLockEntry> entries;
  // Registration number -> key, to find an entry when its registration ends.
  std::map<std::uint64_t, ForkLockKey> keys;
  std::uint64_t next_id = 1;
};

ForkRegistry& fork_registry() {
  // Never destroyed: registrations may end while static objects are torn down.
  static ForkRegistry* registry = new ForkRegistry();
  return *registry;
}

std::atomic<std::uint64_t> g_fork_generation{0};

void fork_prepare() {
  ForkRegistry& r = fork_registry();
  r.mutex.lock();
  for (auto& [key, e] : r.entries) {
    switch (e.kind) {
      case ForkLockKind::Mutex: static_cast<std::mutex*>(e.lock)->lock(); break;
      case ForkLockKind::SharedMutex: static_cast<std::shared_mutex*>(e.lock)->lock(); break;
      case ForkLockKind::RenewedMutex:
      case ForkLockKind::ChildReset: break;
    }
  }
}

void fork_parent() {
  ForkRegistry& r = fork_registry();
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    switch (it->second.kind) {
      case ForkLockKind::Mutex: static_cast<std::mutex*>(it->second.lock)->unlock(); break;
      case ForkLockKind::SharedMutex:
        static_cast<std::shared_mutex*>(it->second.lock)->unlock();
        break;
      case ForkLockKind::RenewedMutex:
      case ForkLockKind::ChildReset: break;
    }
  }
  r.mutex.unlock();
}

// In the child every registered lock is built anew rather than unlocked: a reader-writer lock
// remembers its writer by thread id, and the child's only thread has another id than the
// thread that took it. The old state is abandoned (no destructor runs on a held lock).
void fork_child() {
  ForkRegistry& r = fork_registry();
  for (auto& [key, e] : r.entries) {
    switch (e.kind) {
      case ForkLockKind::Mutex:
      case ForkLockKind::RenewedMutex: new (e.lock) std::mutex(); break;
      case ForkLockKind::SharedMutex: new (e.lock) std::shared_mutex(); break;
      case ForkLockKind::ChildReset: break;
    }
  }
  new (&r.mutex) std::mutex();
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  // Resets last, when every registered lock is free again; in registration order (they all share
  // rank 0, so the map's order is theirs).
  for (auto& [key, e] : r.entries) {
    if (e.kind == ForkLockKind::ChildReset) e.reset();
  }
}

void install_fork_handlers() {
  static const bool installed = [] {
    const int rc = pthread_atfork(&fork_prepare, &fork_parent, &fork_child);
    TOVLEX_CHECK(rc == 0, "pthread_atfork failed");
    return true;
  }();
  (void)installed;
}

Registration add_fork_lock(ForkLockKind kind, void* lock, int rank,
                           void (*reset)() = nullptr) {
  install_fork_handlers();
  ForkRegistry& r = fork_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  const std::uint64_t id = r.next_id++;
  const ForkLockKey key{rank, id};
  r.entries.emplace(key, ForkLockEntry{kind, lock, reset});
  r.keys.emplace(id, key);
  return make_registration(id);
}

void remove_fork_lock(std::uint64_t id) noexcept {
  ForkRegistry& r = fork_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.keys.find(id);
  if (it == r.keys.end()) return;
  r.entries.erase(it->second);
  r.keys.erase(it);
}

}  // namespace

Registration make_registration(std::uint64_t id) noexcept { return Registration(id); }

Registration::Registration(Registration&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) remove_fork_lock(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() {
  if (id_ != 0) remove_fork_lock(id_);
}

Registration hold_across_fork(std::mutex& lock, Rank rank) {
  return add_fork_lock(ForkLockKind::Mutex, &lock, static_cast<int>(rank));
}

Registration hold_across_fork(std::shared_mutex& lock, Rank rank) {
  return add_fork_lock(ForkLockKind::SharedMutex, &lock, static_cast<int>(rank));
}

Registration renew_in_child(std::mutex& lock) {
  // Not taken before a fork, so its place in the order does not matter.
  return add_fork_lock(ForkLockKind::RenewedMutex, &lock, 0);
}

Registration reset_in_child(void (*reset)()) {
  TOVLEX_CHECK(reset != nullptr, "a child reset needs a function");
  return add_fork_lock(ForkLockKind::ChildReset, nullptr, 0, reset);
}

std::uint64_t fork_generation() noexcept {
  install_fork_handlers();
  return g_fork_generation.load(std::memory_order_relaxed);
}

std::size_t registered_count() {
  ForkRegistry& r = fork_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.entries.size();
}

}  // namespace tovlex::fork_safety

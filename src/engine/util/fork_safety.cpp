#include "engine/util/fork_safety.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <utility>

#include "engine/util/error.h"

namespace tovlex::fork_safety {

Registration make_registration(std::uint64_t id) noexcept;

namespace {

enum class ForkLockKind : unsigned char { Mutex, SharedMutex, RenewedMutex, ChildReset, Family };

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
};

ForkRegistry& fork_registry() noexcept {
  // Never destroyed: registrations may end while static objects are torn down. In static
  // storage: the first registration may be made by a noexcept constructor (a rank's family for
  // a lock of a noexcept constructor), which must not allocate.
  static ForkRegistry* registry = [] {
    alignas(ForkRegistry) static unsigned char storage[sizeof(ForkRegistry)];
    return new (storage) ForkRegistry();
  }();
  return *registry;
}

std::atomic<std::uint64_t> g_fork_generation{0};
std::atomic<std::uint64_t> g_next_id{1};

// Registrations that found the registry's mutex taken. A fork holds it from its preparation
// until it is done, and most registrations are made by the initialiser of a static on first use;
// one left waiting there would be caught by the fork half-way, and in the child, where the
// waiting thread does not exist, the first use of that static would wait for it forever. So a
// registration never waits for the mutex: it hands its entry over through a list that takes no
// lock, from a store that allocates nothing, and the entry joins the registry at the next
// registration, removal or fork. An entry handed over while a fork is being prepared is not held
// across that fork; the child gets its lock fresh and free all the same. The store is never
// refilled: once it is used up, registrations wait for the mutex again.
struct PendingEntry {
  ForkLockKey key;
  ForkLockEntry entry;
  PendingEntry* next = nullptr;
};
constexpr std::size_t kPendingCapacity = 256;
PendingEntry g_pending_store[kPendingCapacity];
std::atomic<std::size_t> g_pending_used{0};
std::atomic<PendingEntry*> g_pending_head{nullptr};

void push_pending(PendingEntry* first, PendingEntry* last) {
  last->next = g_pending_head.load(std::memory_order_relaxed);
  while (!g_pending_head.compare_exchange_weak(last->next, first, std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
}

// Moves the handed-over entries into the registry (its mutex held). When an allocation fails,
// the entries not yet moved go back to the list and the failure is rethrown.
void merge_pending(ForkRegistry& r) {
  PendingEntry* p = g_pending_head.exchange(nullptr, std::memory_order_acquire);
  while (p != nullptr) {
    PendingEntry* next = p->next;
    try {
      r.entries.emplace(p->key, p->entry);
      r.keys.emplace(p->key.second, p->key);
    } catch (...) {
      PendingEntry* last = p;
      while (last->next != nullptr) last = last->next;
      push_pending(p, last);
      throw;
    }
    p = next;
  }
}

// One family per rank, made on first use in static storage and never destroyed (locks may be
// destroyed while static objects are torn down). Each has an entry of its own to be handed over
// by when the registry cannot take it, so that making one never fails. The lock that serialises
// their making is renewed in the child.
std::atomic<LockFamily*> g_rank_families[kRankLimit];
alignas(LockFamily) unsigned char g_rank_family_storage[kRankLimit][sizeof(LockFamily)];
PendingEntry g_rank_family_entries[kRankLimit];
std::mutex g_rank_family_making;

void renew_lock(const ForkLockEntry& e) {
  switch (e.kind) {
    case ForkLockKind::Mutex:
    case ForkLockKind::RenewedMutex: new (e.lock) std::mutex(); break;
    case ForkLockKind::SharedMutex: new (e.lock) std::shared_mutex(); break;
    case ForkLockKind::Family: static_cast<LockFamily*>(e.lock)->renew_all(); break;
    case ForkLockKind::ChildReset: break;
  }
}

std::atomic<void (*)()> g_quiesce{nullptr};
std::atomic<void (*)()> g_resume_parent{nullptr};
std::atomic<void (*)()> g_resume_child{nullptr};

void fork_prepare() {
  if (void (*quiesce)() = g_quiesce.load(std::memory_order_acquire)) quiesce();
  ForkRegistry& r = fork_registry();
  r.mutex.lock();
  try {
    merge_pending(r);
  } catch (...) {
    // What could not join is renewed in the child without being held.
  }
  for (auto& [key, e] : r.entries) {
    switch (e.kind) {
      case ForkLockKind::Mutex: static_cast<std::mutex*>(e.lock)->lock(); break;
      case ForkLockKind::SharedMutex:
        static_cast<std::shared_mutex*>(e.lock)->lock_shared();
        break;
      case ForkLockKind::Family: static_cast<LockFamily*>(e.lock)->lock_all(); break;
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
        static_cast<std::shared_mutex*>(it->second.lock)->unlock_shared();
        break;
      case ForkLockKind::Family: static_cast<LockFamily*>(it->second.lock)->unlock_all(); break;
      case ForkLockKind::RenewedMutex:
      case ForkLockKind::ChildReset: break;
    }
  }
  r.mutex.unlock();
  if (void (*resume)() = g_resume_parent.load(std::memory_order_acquire)) resume();
}

// In the child every registered lock is built anew rather than unlocked: a reader-writer lock
// remembers its writer by thread id, and the child's only thread has another id than the
// thread that took it. The old state is abandoned (no destructor runs on a held lock).
void fork_child() {
  ForkRegistry& r = fork_registry();
  for (auto& [key, e] : r.entries) renew_lock(e);
  // Entries handed over during the preparation were not held; nothing of them is left in the
  // list half-way (an entry is linked in by one atomic step). They are not merged here, which
  // would allocate.
  PendingEntry* late[kPendingCapacity];
  std::size_t n_late = 0;
  for (PendingEntry* p = g_pending_head.load(std::memory_order_acquire); p != nullptr;
       p = p->next) {
    renew_lock(p->entry);
    if (p->entry.kind == ForkLockKind::ChildReset && n_late < kPendingCapacity) late[n_late++] = p;
  }
  new (&r.mutex) std::mutex();
  new (&g_rank_family_making) std::mutex();
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  // Resets last, when every registered lock is free again: those of the registry in registration
  // order (they all share rank 0, so the map's order is theirs), then the late ones in theirs.
  for (auto& [key, e] : r.entries) {
    if (e.kind == ForkLockKind::ChildReset && e.reset != nullptr) e.reset();
  }
  std::sort(late, late + n_late,
            [](const PendingEntry* a, const PendingEntry* b) { return a->key < b->key; });
  for (std::size_t i = 0; i < n_late; ++i) {
    if (late[i]->entry.reset != nullptr) late[i]->entry.reset();
  }
  if (void (*resume)() = g_resume_child.load(std::memory_order_acquire)) resume();
}

void install_fork_handlers() {
  static const bool installed = [] {
    const int rc = pthread_atfork(&fork_prepare, &fork_parent, &fork_child);
    TOVLEX_CHECK(rc == 0, "pthread_atfork failed");
    return true;
  }();
  (void)installed;
}

// With `reserved`, an entry of the caller's own, the registration is handed over through it when
// the store is used up, so it never waits and never fails.
Registration add_fork_lock(ForkLockKind kind, void* lock, int rank, void (*reset)() = nullptr,
                           PendingEntry* reserved = nullptr) {
  if (reserved == nullptr) {
    install_fork_handlers();
  } else {
    try {
      install_fork_handlers();
    } catch (...) {
      // Tried again by the next registration (or fork_generation); without handlers no fork
      // looks at the entry yet.
    }
  }
  ForkRegistry& r = fork_registry();
  const std::uint64_t id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  const ForkLockKey key{rank, id};
  const ForkLockEntry entry{kind, lock, reset};
  auto hand_over = [&] {
    PendingEntry* at = reserved;
    if (g_pending_used.load(std::memory_order_relaxed) < kPendingCapacity) {
      const std::size_t slot = g_pending_used.fetch_add(1, std::memory_order_relaxed);
      if (slot < kPendingCapacity) at = &g_pending_store[slot];
    }
    if (at == nullptr) return false;
    PendingEntry& p = *at;
    p.key = key;
    p.entry = entry;
    push_pending(&p, &p);
    return true;
  };
  // Inserted under the registry's mutex. When memory runs out the entry is handed over instead
  // (the store allocates nothing), so that a registration made on a road that cannot fail, a
  // lock built by a noexcept function, fails only once the store is used up too.
  auto insert = [&] {
    try {
      merge_pending(r);
      r.entries.emplace(key, entry);
    } catch (const std::bad_alloc&) {
      if (!hand_over()) throw;
      return;
    }
    try {
      r.keys.emplace(id, key);
    } catch (const std::bad_alloc&) {
      r.entries.erase(key);
      if (!hand_over()) throw;
    }
  };
  if (r.mutex.try_lock()) {
    std::lock_guard<std::mutex> guard(r.mutex, std::adopt_lock);
    insert();
    return make_registration(id);
  }
  if (hand_over()) return make_registration(id);
  // The store is used up (it is never refilled): wait like any other lock.
  std::lock_guard<std::mutex> guard(r.mutex);
  insert();
  return make_registration(id);
}

void remove_fork_lock(std::uint64_t id) noexcept {
  ForkRegistry& r = fork_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  try {
    merge_pending(r);
  } catch (...) {
    // Still handed over: the entry is emptied where it waits, so no fork touches its lock.
  }
  auto it = r.keys.find(id);
  if (it == r.keys.end()) {
    for (PendingEntry* p = g_pending_head.load(std::memory_order_acquire); p != nullptr;
         p = p->next) {
      if (p->key.second == id) p->entry = ForkLockEntry{ForkLockKind::ChildReset, nullptr, nullptr};
    }
    return;
  }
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

// ---- lock families ----

LockFamily::LockFamily(Rank rank)
    : registration_(add_fork_lock(ForkLockKind::Family, this, static_cast<int>(rank))) {}

LockFamily::LockFamily(Rank rank, RankFamily) noexcept
    : registration_(add_fork_lock(ForkLockKind::Family, this, static_cast<int>(rank), nullptr,
                                  &g_rank_family_entries[static_cast<int>(rank)])) {}

LockFamily::Member LockFamily::join(std::mutex& lock) { return add(false, &lock); }

LockFamily::Member LockFamily::join(std::shared_mutex& lock) { return add(true, &lock); }

LockFamily::Member LockFamily::join(std::mutex& lock, Node& node) noexcept {
  node.shared = false;
  node.lock = &lock;
  return add(&node);
}

LockFamily::Member LockFamily::join(std::shared_mutex& lock, Node& node) noexcept {
  node.shared = true;
  node.lock = &lock;
  return add(&node);
}

LockFamily::Member LockFamily::add(bool shared, void* lock) {
  Node* node = new Node{shared, lock, true};
  return add(node);
}

LockFamily::Member LockFamily::add(Node* node) noexcept {
  if (mu_.try_lock()) {
    std::lock_guard<std::mutex> guard(mu_, std::adopt_lock);
    merge_handed_over();
    node->prev = head_.prev;
    node->next = &head_;
    head_.prev->next = node;
    head_.prev = node;
    return Member(this, node);
  }
  // Busy (a fork, or another join or leave): handed over, linked in at the next merge.
  node->handed_next = handed_over_.load(std::memory_order_relaxed);
  while (!handed_over_.compare_exchange_weak(node->handed_next, node, std::memory_order_release,
                                             std::memory_order_relaxed)) {
  }
  return Member(this, node);
}

void LockFamily::merge_handed_over() noexcept {
  Node* p = handed_over_.exchange(nullptr, std::memory_order_acquire);
  // The hand-over list is newest first: reversed, so the members keep the order they joined in.
  Node* ordered = nullptr;
  while (p != nullptr) {
    Node* next = p->handed_next;
    p->handed_next = ordered;
    ordered = p;
    p = next;
  }
  for (Node* n = ordered; n != nullptr;) {
    Node* next = n->handed_next;
    n->handed_next = nullptr;
    n->prev = head_.prev;
    n->next = &head_;
    head_.prev->next = n;
    head_.prev = n;
    n = next;
  }
}

void LockFamily::leave(Node* node) noexcept {
  {
    std::lock_guard<std::mutex> guard(mu_);
    merge_handed_over();
    node->prev->next = node->next;
    node->next->prev = node->prev;
  }
  if (node->owned) delete node;
}

void LockFamily::lock_all() {
  mu_.lock();
  merge_handed_over();
  for (Node* n = head_.next; n != &head_; n = n->next) {
    if (n->shared) static_cast<std::shared_mutex*>(n->lock)->lock_shared();
    else static_cast<std::mutex*>(n->lock)->lock();
  }
}

void LockFamily::unlock_all() {
  for (Node* n = head_.prev; n != &head_; n = n->prev) {
    if (n->shared) static_cast<std::shared_mutex*>(n->lock)->unlock_shared();
    else static_cast<std::mutex*>(n->lock)->unlock();
  }
  mu_.unlock();
}

void LockFamily::renew_all() {
  auto renew = [](Node* n) {
    if (n->shared) new (n->lock) std::shared_mutex();
    else new (n->lock) std::mutex();
  };
  for (Node* n = head_.next; n != &head_; n = n->next) renew(n);
  // Members handed over while the fork was prepared were not held; nothing of them is left in
  // the list half-way (a member is linked in by one atomic step).
  for (Node* n = handed_over_.load(std::memory_order_acquire); n != nullptr; n = n->handed_next)
    renew(n);
  new (&mu_) std::mutex();
}

std::size_t LockFamily::member_count() {
  std::lock_guard<std::mutex> guard(mu_);
  merge_handed_over();
  std::size_t n = 0;
  for (const Node* p = head_.next; p != &head_; p = p->next) ++n;
  return n;
}

LockFamily::Member::Member(Member&& other) noexcept
    : family_(std::exchange(other.family_, nullptr)), node_(std::exchange(other.node_, nullptr)) {}

LockFamily::Member& LockFamily::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    if (family_ != nullptr) family_->leave(node_);
    family_ = std::exchange(other.family_, nullptr);
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

LockFamily::Member::~Member() {
  if (family_ != nullptr) family_->leave(node_);
}

LockFamily& rank_family_at(int at) noexcept {
  if (LockFamily* f = g_rank_families[at].load(std::memory_order_acquire)) return *f;
  // A family is made once per rank, by the first lock of that rank; the wait here is for
  // another thread making one, never for a fork.
  std::lock_guard<std::mutex> guard(g_rank_family_making);
  if (LockFamily* f = g_rank_families[at].load(std::memory_order_relaxed)) return *f;
  auto* f = new (g_rank_family_storage[at]) LockFamily(static_cast<Rank>(at),
                                                       LockFamily::RankFamily{});
  g_rank_families[at].store(f, std::memory_order_release);
  return *f;
}

LockFamily& rank_family(Rank rank) {
  const int at = static_cast<int>(rank);
  TOVLEX_CHECK(at >= 0 && at < kRankLimit, "fork lock rank out of range");
  return rank_family_at(at);
}

void set_fork_quiesce(void (*quiesce)(), void (*resume_parent)(), void (*resume_child)()) noexcept {
  g_resume_parent.store(resume_parent, std::memory_order_release);
  g_resume_child.store(resume_child, std::memory_order_release);
  g_quiesce.store(quiesce, std::memory_order_release);
}

std::uint64_t fork_generation() noexcept {
  install_fork_handlers();
  return g_fork_generation.load(std::memory_order_relaxed);
}

std::size_t registered_count() {
  ForkRegistry& r = fork_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  merge_pending(r);
  return r.entries.size();
}

}  // namespace tovlex::fork_safety

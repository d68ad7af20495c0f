#include "python/binding/borrow_records.h"

#include <mutex>
#include <new>

#include "engine/util/fork_safety.h"

namespace tovlex::py::borrow_records {

namespace {

struct Held {
  std::atomic<std::atomic<std::intptr_t>*> flag{nullptr};  // null: given back out of order
  bool exclusive = false;
};

// One thread's borrows, innermost last. Only its own thread writes the entries; a child reads
// those of the threads that vanished, as the fork left them. An entry is written before the
// depth that covers it, and the depth drops before its borrow is given back: a fork in between
// leaves a borrow unnoted (kept, as before) but never one undone twice.
struct ThreadBorrows {
  static constexpr int kCapacity = 64;
  Held held[kCapacity];
  std::atomic<int> depth{0};
  int unnoted = 0;  // borrows taken beyond the capacity, innermost; never undone in a child
  ThreadBorrows* next = nullptr;
  ThreadBorrows* prev = nullptr;

  ThreadBorrows();
  ~ThreadBorrows();
};

struct Threads {
  std::mutex mutex;
  ThreadBorrows* head = nullptr;
};

void undo_other_threads();

Threads& threads() {
  // Never destroyed: a thread may end while the process shuts down.
  // In static storage: a thread's first borrow records itself here from a noexcept function,
  // where an allocation that failed would end the process.
  alignas(Threads) static unsigned char storage[sizeof(Threads)];
  static Threads* list = new (storage) Threads;
  static const fork_safety::LifelongRegistration fork_hold{
      fork_safety::hold_across_fork(list->mutex, fork_safety::Rank::Binding)};
  static const fork_safety::LifelongRegistration child_reset{
      fork_safety::reset_in_child(&undo_other_threads)};
  return *list;
}

thread_local ThreadBorrows* tls_self = nullptr;

ThreadBorrows::ThreadBorrows() {
  Threads& list = threads();
  std::lock_guard<std::mutex> guard(list.mutex);
  next = list.head;
  if (next != nullptr) next->prev = this;
  list.head = this;
  tls_self = this;
}

ThreadBorrows::~ThreadBorrows() {
  Threads& list = threads();
  std::lock_guard<std::mutex> guard(list.mutex);
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  if (list.head == this) list.head = next;
  tls_self = nullptr;
}

ThreadBorrows& mine() {
  thread_local ThreadBorrows record;
  return record;
}

// In the child, after every registered lock was renewed: the borrows of the threads that did
// not come along are given back and their records dropped; the forking thread keeps its own.
void undo_other_threads() {
  Threads& list = threads();
  std::lock_guard<std::mutex> guard(list.mutex);
  ThreadBorrows* keep = tls_self;
  ThreadBorrows* r = list.head;
  while (r != nullptr) {
    ThreadBorrows* following = r->next;
    if (r != keep) {
      const int depth = r->depth.load(std::memory_order_acquire);
      for (int i = 0; i < depth && i < ThreadBorrows::kCapacity; ++i) {
        std::atomic<std::intptr_t>* flag = r->held[i].flag.load(std::memory_order_acquire);
        if (flag == nullptr) continue;
        if (r->held[i].exclusive) {
          std::intptr_t marker = -1;
          flag->compare_exchange_strong(marker, 0, std::memory_order_release);
        } else if (flag->load(std::memory_order_relaxed) > 0) {
          flag->fetch_sub(1, std::memory_order_release);
        }
      }
      if (r->prev != nullptr) r->prev->next = r->next;
      if (r->next != nullptr) r->next->prev = r->prev;
      if (list.head == r) list.head = r->next;
      r->next = r->prev = nullptr;
    }
    r = following;
  }
  if (keep != nullptr) {
    keep->prev = nullptr;
    keep->next = nullptr;
    list.head = keep;
  }
}

}  // namespace

void note(std::atomic<std::intptr_t>* flag, bool exclusive) noexcept {
  ThreadBorrows& r = mine();
  const int depth = r.depth.load(std::memory_order_relaxed);
  if (r.unnoted > 0 || depth >= ThreadBorrows::kCapacity) {
    ++r.unnoted;
    return;
  }
  r.held[depth].exclusive = exclusive;
  r.held[depth].flag.store(flag, std::memory_order_relaxed);
  r.depth.store(depth + 1, std::memory_order_release);
}

void forget(std::atomic<std::intptr_t>* flag) noexcept {
  ThreadBorrows& r = mine();
  if (r.unnoted > 0) {
    --r.unnoted;
    return;
  }
  int depth = r.depth.load(std::memory_order_relaxed);
  // Borrows end innermost first; one given back out of order is only blanked (moving the
  // entries above it down would show a fork one of them twice).
  for (int i = depth - 1; i >= 0; --i) {
    if (r.held[i].flag.load(std::memory_order_relaxed) != flag) continue;
    if (i + 1 < depth) {
      r.held[i].flag.store(nullptr, std::memory_order_release);
      return;
    }
    --depth;
    while (depth > 0 && r.held[depth - 1].flag.load(std::memory_order_relaxed) == nullptr) --depth;
    r.depth.store(depth, std::memory_order_release);
    return;
  }
}

}  // namespace tovlex::py::borrow_records

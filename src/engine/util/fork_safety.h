// Locks that a fork must find free.
//
// fork() copies every lock in whatever state it is in, but only the forking thread goes on in
// the child: a lock another thread held at that moment stays held there for good, and the
// child's first statement that needs it hangs. Every lock a statement's thread may hold is
// therefore handled around every fork (pthread_atfork), through the one registry here:
// - held across the fork: before the fork the forking thread takes every one of them, in rank
//   order (then in the order they joined), so none is in the middle of a change; the parent
//   releases them afterwards and the child gets them fresh and free. A reader-writer lock is
//   taken on its shared side: that waits for a writer to finish and keeps the next one out, but
//   never waits for readers (their holds simply do not exist in the child);
// - renewed in the child: not taken before the fork (its holder may wait for something the
//   forking thread holds, such as the interpreter lock), the child gets it fresh and free.
//
// A lock joins by its type: ForkSafeMutex<rank> and ForkSafeSharedMutex<rank> (below) are a
// std::mutex and a std::shared_mutex that join the registry when constructed and leave it when
// destroyed, and RwLock/Mutex (rwlock.h) take them as their lock type. scripts/check_fork_locks
// flags a bare standard lock among the engine's members, so that a new lock cannot be left out.
//
// Rules for a lock held across the fork: no thread that holds a mutex of it, or its writer side,
// waits for the Python interpreter lock or for a held-across lock of the same or a lower rank
// (a lock taken while another is held that way needs the higher rank; readers take what they
// like), and nothing is destroyed or unregistered while so holding one of the same or a higher
// rank. Otherwise the fork would wait forever. Joining never waits for a fork (it is often made
// by a static's initialiser, which a fork must not catch waiting); a lock that joins while a
// fork is being prepared is not held across that fork, only renewed in the child.
//
// The process-wide query pool cannot cross a fork either (its threads do not exist in the
// child); fork_generation() lets it notice that it was built before the current process began.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

namespace tovlex::fork_safety {

// Order of acquisition before a fork: lower ranks first. A lock taken while a mutex or the writer
// side of another registered lock is held needs the higher rank.
enum class Rank : int {
  Session = 10,   // the current-graph lock of a session
  SessionLog = 15,  // the log lock of a session, taken after its current-graph lock or alone
  Cache = 20,     // process-wide caches: parse, plan, regex, geometry, planning services
  Binding = 30,   // the Python binding's own bookkeeping
  GraphIndexes = 31,    // a graph's vector and text indexes (a refresh reads the graph)
  IndexDeltas = 32,     // the changed rows of those indexes, taken under an index's lock
  StorageIndexes = 33,  // the property-index tables of a disk graph (an index build pins reads)
  WriterRegistry = 34,  // a disk graph's writer registry (the calls at work on it)
  StoragePins = 35,     // the pin scopes and pinned records of a disk graph
  WriterLease = 36,     // a disk graph's writer lease, taken under its registry
  StorageLookups = 37,  // the id lookup tables of a graph and of a mapped id file (leaves)
  GraphCaches = 38,     // what readers derive from a graph and keep: counts, ranges, lookups
                        // (leaves, filled after the work is done)
  Tools = 39,     // the command line's and the tool framework's own records: a command's parked
                  // result, a call's retained results (leaves)
  Mapping = 40,   // the file mapping table and the slot allocator's block table (leaves:
                  // unmapping and allocating may happen under any lock above)
};

// Ranks lie below this.
inline constexpr int kRankLimit = 64;

// Removes its lock from the registry when destroyed. Movable, not copyable.
class Registration {
 public:
  Registration() noexcept = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  bool active() const noexcept { return id_ != 0; }

 private:
  friend Registration make_registration(std::uint64_t id) noexcept;
  explicit Registration(std::uint64_t id) noexcept : id_(id) {}
  std::uint64_t id_ = 0;
};

// A registration kept for the life of the process, for a function's static. It is never
// destroyed, so building it registers nothing to run at exit: that registration takes a lock of
// the C runtime which another thread may hold at a fork, and a forked child whose first use of
// the function built the static would wait on it forever.
class LifelongRegistration {
 public:
  explicit LifelongRegistration(Registration registration) noexcept {
    new (storage_) Registration(std::move(registration));
  }

 private:
  alignas(Registration) unsigned char storage_[sizeof(Registration)];
};

// The lock must outlive its registration.
[[nodiscard]] Registration hold_across_fork(std::mutex& lock, Rank rank);
[[nodiscard]] Registration hold_across_fork(std::shared_mutex& lock, Rank rank);
[[nodiscard]] Registration renew_in_child(std::mutex& lock);
// `reset` runs in the child after every registered lock was renewed, in registration order, for
// state that describes threads the child does not have. It must not take a lock that is not
// registered here.
[[nodiscard]] Registration reset_in_child(void (*reset)());

// Locks that come and go with their objects (one per open graph, say), too many and too short-
// lived for a registration each. A family is registered once, at its rank; its members join and
// leave it. Before a fork the family's lock and then every member are taken, in the order the
// members joined (a member taken while another member is held must join after it, as a lock
// declared after another in the same object does); the child gets them all fresh and free. A
// join never waits (when the family's lock is busy the member is handed over through a list
// that takes no lock); a leave waits for a fork in progress, so a member may not leave (its
// object may not be destroyed) while its thread holds a mutex or a writer side of the family's
// rank or above. A family lives as long as the process.
class LockFamily {
 public:
  struct Node;
  // Leaves the family when destroyed. Movable, not copyable.
  class Member {
   public:
    Member() noexcept = default;
    Member(Member&& other) noexcept;
    Member& operator=(Member&& other) noexcept;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member();

   private:
    friend class LockFamily;
    Member(LockFamily* family, Node* node) noexcept : family_(family), node_(node) {}
    LockFamily* family_ = nullptr;
    Node* node_ = nullptr;
  };

  explicit LockFamily(Rank rank);
  LockFamily(const LockFamily&) = delete;
  LockFamily& operator=(const LockFamily&) = delete;

  // The lock must outlive its membership.
  [[nodiscard]] Member join(std::mutex& lock);
  [[nodiscard]] Member join(std::shared_mutex& lock);
  // Alike, with the member's record in `node`, which must outlive the membership: nothing is
  // allocated, so the join cannot fail.
  [[nodiscard]] Member join(std::mutex& lock, Node& node) noexcept;
  [[nodiscard]] Member join(std::shared_mutex& lock, Node& node) noexcept;

  // Run by the fork handlers.
  void lock_all();
  void unlock_all();
  void renew_all();
  std::size_t member_count();

  // A member: in the family's list (joined order) or waiting in the hand-over list.
  struct Node {
    bool shared = false;
    void* lock = nullptr;
    bool owned = false;  // allocated by join(), freed by the leave
    Node* prev = nullptr;
    Node* next = nullptr;
    Node* handed_next = nullptr;
  };

 private:
  friend LockFamily& rank_family_at(int at) noexcept;
  // A rank's family, in static storage: its registration needs no memory (fork_safety.cpp).
  struct RankFamily {};
  LockFamily(Rank rank, RankFamily) noexcept;

  Member add(bool shared, void* lock);
  Member add(Node* node) noexcept;
  void leave(Node* node) noexcept;
  // Moves the handed-over members to the end of the list, in the order they joined (mu_ held).
  void merge_handed_over() noexcept;

  std::mutex mu_;
  Node head_{false, nullptr, false, &head_, &head_, nullptr};
  std::atomic<Node*> handed_over_{nullptr};
  Registration registration_;
};

// The family of every ForkSafeMutex and ForkSafeSharedMutex of a rank, made by the first lock of
// that rank. Making it allocates nothing and cannot fail, so that such a lock can be built by a
// noexcept constructor. `at` is a rank below kRankLimit.
LockFamily& rank_family_at(int at) noexcept;

template <Rank R>
LockFamily& rank_family() noexcept {
  static_assert(static_cast<int>(R) >= 0 && static_cast<int>(R) < kRankLimit,
                "fork lock rank out of range");
  return rank_family_at(static_cast<int>(R));
}

// Alike for a rank known only at run time; fails for one out of range.
LockFamily& rank_family(Rank rank);

// How many forks the current process descends from, counted from the first registration or
// the first call of this function (the fork handlers are installed then). 0 in the original
// process.
std::uint64_t fork_generation() noexcept;

// Work that must come to rest before a fork takes any lock: `quiesce` runs first in the fork's
// preparation, before the registry or any registered lock is taken, and returns once the work has
// stopped (it must not take a registered lock); `resume_parent` and `resume_child` run last in
// the parent and the child. One set of them (the query pool's); a later call replaces it.
void set_fork_quiesce(void (*quiesce)(), void (*resume_parent)(), void (*resume_child)()) noexcept;

// Number of registered locks (for tests).
std::size_t registered_count();

}  // namespace tovlex::fork_safety

namespace tovlex {

// A std::mutex held across every fork at rank R (fork_safety.h): the forking thread waits for
// its holder to let go, and the child gets it free. It is a std::mutex, so the standard guards
// take it as one.
template <fork_safety::Rank R>
class ForkSafeMutex : public std::mutex {
 public:
  ForkSafeMutex() noexcept
      : member_(fork_safety::rank_family<R>().join(static_cast<std::mutex&>(*this), node_)) {}
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

 private:
  // Destroyed before the lock itself: it leaves the family (waiting for a fork in progress)
  // while the lock is still there.
  fork_safety::LockFamily::Node node_;
  fork_safety::LockFamily::Member member_;
};

// A std::shared_mutex held across every fork at rank R on its shared side: the forking thread
// waits for a writer, not for readers, and the child gets it free.
template <fork_safety::Rank R>
class ForkSafeSharedMutex : public std::shared_mutex {
 public:
  ForkSafeSharedMutex() noexcept
      : member_(
            fork_safety::rank_family<R>().join(static_cast<std::shared_mutex&>(*this), node_)) {}
  ForkSafeSharedMutex(const ForkSafeSharedMutex&) = delete;
  ForkSafeSharedMutex& operator=(const ForkSafeSharedMutex&) = delete;

 private:
  fork_safety::LockFamily::Node node_;
  fork_safety::LockFamily::Member member_;
};

// A std::mutex that is not taken before a fork but renewed in the child: for a lock whose holder
// may wait for what the forking thread holds (the interpreter lock, a session's writer turn).
class ChildRenewedMutex : public std::mutex {
 public:
  ChildRenewedMutex() : registration_(fork_safety::renew_in_child(*this)) {}
  ChildRenewedMutex(const ChildRenewedMutex&) = delete;
  ChildRenewedMutex& operator=(const ChildRenewedMutex&) = delete;

 private:
  fork_safety::Registration registration_;
};

}  // namespace tovlex

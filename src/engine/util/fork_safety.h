// Locks that a fork must find free.
//
// fork() copies every lock in whatever state it is in, but only the forking thread goes on in
// the child: a lock another thread held at that moment stays held there for good, and the
// child's first statement that needs it hangs. The locks registered here are handled around
// every fork (pthread_atfork):
// - held across the fork: before the fork the forking thread takes every one of them, in rank
//   order (then in registration order), so none is in the middle of a critical section; the
//   parent releases them afterwards and the child gets them fresh and free;
// - renewed in the child: not taken before the fork (its holder may wait for something the
//   forking thread holds, such as the interpreter lock), the child gets it fresh and free.
//
// Rules for a lock held across the fork: no critical section of it waits for the Python
// interpreter lock or for a registered lock of the same or a lower rank, and nothing is
// unregistered while holding it. Otherwise the fork would wait forever. A registration does not
// wait for a fork (it is typically made by a static's initialiser, which a fork must not catch
// waiting; only after some hundreds made while the registry was busy does one wait again); one
// made while a fork is being prepared is not held across that fork.
//
// The process-wide query pool cannot cross a fork either (its threads do not exist in the
// child); fork_generation() lets it notice that it was built before the current process began.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace tovlex::fork_safety {

// Order of acquisition before a fork: lower ranks first. A lock taken while another registered
// lock is held needs the higher rank.
enum class Rank : int {
  Session = 10,   // the current-graph lock of a session
  SessionLog = 15,  // the log lock of a session, taken after its current-graph lock or alone
  Cache = 20,     // process-wide caches: parse, plan, regex, geometry, planning services
  Binding = 30,   // the Python binding's own bookkeeping
  StorageIndexes = 33,  // the property-index tables of a disk graph (an index build pins reads)
  StoragePins = 35,     // the pin scopes and pinned records of a disk graph
  StorageLookups = 37,  // the id lookup tables of a graph and of a mapped id file (leaves)
  Mapping = 40,   // the file mapping table and the slot allocator's block table (leaves:
                  // unmapping and allocating may happen under any lock above)
};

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
// leave under the family's own lock. Before a fork the family's lock and then every member are
// taken, in the order the members joined (a member taken while another member is held must join
// after it, as a lock declared after another in the same object does); the child gets them all
// fresh and free. A member may not leave (its object may not be destroyed) while its thread
// holds a registered lock of the family's rank or above. A family lives as long as the process.
class LockFamily {
 public:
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
    Member(LockFamily* family, std::uint64_t id) noexcept : family_(family), id_(id) {}
    LockFamily* family_ = nullptr;
    std::uint64_t id_ = 0;
  };

  explicit LockFamily(Rank rank);
  LockFamily(const LockFamily&) = delete;
  LockFamily& operator=(const LockFamily&) = delete;

  // The lock must outlive its membership.
  [[nodiscard]] Member join(std::mutex& lock);
  [[nodiscard]] Member join(std::shared_mutex& lock);

  // Run by the fork handlers.
  void lock_all();
  void unlock_all();
  void renew_all();
  std::size_t member_count();

 private:
  struct Entry {
    bool shared;
    void* lock;
  };
  Member add(bool shared, void* lock);
  void leave(std::uint64_t id) noexcept;

  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> members_;
  Registration registration_;
};

// How many forks the current process descends from, counted from the first registration or
// the first call of this function (the fork handlers are installed then). 0 in the original
// process.
std::uint64_t fork_generation() noexcept;

// Number of registered locks (for tests).
std::size_t registered_count();

}  // namespace tovlex::fork_safety

// Locks that remember a failed holder.
//
// C++ mutexes don't poison. These do it explicitly: a guard that is destroyed while an exception
// unwinds through it (the exception count grew since it was taken) marks the lock poisoned,
// because the data it guarded may be half-updated. Write guards do that always; read guards only
// when asked to. A later acquisition of a poisoned lock throws InternalError with the lock's own
// message, unless it asks to tolerate the poison; then it gets the guard and can look at
// poisoned() to decide (skip a cache, rebuild without storing, ...).
//
//   RwLock<Map> cache{"parse_cache RwLock poisoned"};
//   { auto r = cache.read(); if (auto it = r->find(k); ...) }
//   { auto w = cache.write(); w->emplace(k, v); }
//   { auto w = cache.write(OnPoison::Tolerate); if (!w.poisoned()) w->clear(); }
//
// The message must outlive the lock (a string literal). The lock type is a standard one unless
// given: a lock that a statement's thread may hold names a fork-safe one (fork_safety.h),
//   RwLock<Map, ForkSafeSharedMutex<fork_safety::Rank::GraphCaches>> cache{"..."};
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <variant>

namespace tovlex {

enum class OnPoison : unsigned char {
  Fail,      // throw InternalError (the default: a poisoned lock is fatal)
  Tolerate,  // hand out the guard anyway
};

inline constexpr std::string_view kDefaultPoisonMessage = "lock poisoned";

namespace lock_detail {

[[noreturn]] void throw_poisoned(std::string_view message);

// The poison flag and the message a fatal acquisition reports.
class PoisonFlag {
 public:
  explicit PoisonFlag(std::string_view message) : message_(message) {}
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void set() { poisoned_.store(true, std::memory_order_release); }
  void clear() { poisoned_.store(false, std::memory_order_release); }
  std::string_view message() const { return message_; }

 private:
  std::atomic<bool> poisoned_{false};
  std::string_view message_;
};

// Releases a lock and poisons it when destroyed during unwinding.
template <class Unlock>
class GuardBase {
 public:
  GuardBase(PoisonFlag* flag, Unlock unlock, bool poison_on_unwind)
      : flag_(flag),
        unlock_(std::move(unlock)),
        exceptions_(std::uncaught_exceptions()),
        poison_on_unwind_(poison_on_unwind),
        was_poisoned_(flag->poisoned()) {}
  GuardBase(GuardBase&& o) noexcept
      : flag_(std::exchange(o.flag_, nullptr)),
        unlock_(std::move(o.unlock_)),
        exceptions_(o.exceptions_),
        poison_on_unwind_(o.poison_on_unwind_),
        was_poisoned_(o.was_poisoned_) {}
  GuardBase(const GuardBase&) = delete;
  GuardBase& operator=(const GuardBase&) = delete;
  GuardBase& operator=(GuardBase&&) = delete;
  ~GuardBase() { release(); }

  // Whether the lock was poisoned when this guard took it.
  bool poisoned() const { return was_poisoned_; }
  bool owns_lock() const { return flag_ != nullptr; }

  // Releases early. Poisons like the destructor would.
  void unlock() { release(); }

 private:
  void release() {
    if (flag_ == nullptr) return;
    if (poison_on_unwind_ && std::uncaught_exceptions() > exceptions_) flag_->set();
    flag_ = nullptr;
    unlock_();
  }

  PoisonFlag* flag_;
  Unlock unlock_;
  int exceptions_;
  bool poison_on_unwind_;
  bool was_poisoned_;
};

// Hands a freshly taken guard to the caller, or releases it and fails when the lock is poisoned
// and the caller didn't ask to tolerate that.
template <class Guard>
Guard admit(Guard g, OnPoison on_poison, const PoisonFlag& flag) {
  if (g.poisoned() && on_poison == OnPoison::Fail) {
    g.unlock();
    throw_poisoned(flag.message());
  }
  return g;
}

template <class M>
struct SharedUnlock {
  M* m;
  void operator()() const { m->unlock_shared(); }
};
template <class M>
struct ExclusiveUnlock {
  M* m;
  void operator()() const { m->unlock(); }
};

}  // namespace lock_detail

// A reader-writer lock guarding a value of type T (std::monostate: a bare lock), with a lock of
// type M.
template <class T = std::monostate, class M = std::shared_mutex>
class RwLock {
 public:
  class ReadGuard : public lock_detail::GuardBase<lock_detail::SharedUnlock<M>> {
    using Base = lock_detail::GuardBase<lock_detail::SharedUnlock<M>>;

   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    const T& get() const { return *value_; }

   private:
    friend class RwLock;
    ReadGuard(RwLock& l, bool poison_on_unwind)
        : Base(&l.flag_, {&l.mutex_}, poison_on_unwind), value_(&l.value_) {}
    const T* value_;
  };

  class WriteGuard : public lock_detail::GuardBase<lock_detail::ExclusiveUnlock<M>> {
    using Base = lock_detail::GuardBase<lock_detail::ExclusiveUnlock<M>>;

   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    T& get() const { return *value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock& l) : Base(&l.flag_, {&l.mutex_}, true), value_(&l.value_) {}
    T* value_;
  };

  explicit RwLock(std::string_view poison_message = kDefaultPoisonMessage)
      : flag_(poison_message), value_() {}
  template <class... A>
  explicit RwLock(std::string_view poison_message, std::in_place_t, A&&... args)
      : flag_(poison_message), value_(std::forward<A>(args)...) {}

  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access. With poison_on_unwind, a reader that fails while holding it poisons the lock.
  ReadGuard read(OnPoison on_poison = OnPoison::Fail, bool poison_on_unwind = false) {
    mutex_.lock_shared();
    return lock_detail::admit(ReadGuard(*this, poison_on_unwind), on_poison, flag_);
  }

  WriteGuard write(OnPoison on_poison = OnPoison::Fail) {
    mutex_.lock();
    return lock_detail::admit(WriteGuard(*this), on_poison, flag_);
  }

  // Direct access when the caller has the lock object to itself. A poisoned lock is fatal.
  T& get_mut() {
    if (flag_.poisoned()) lock_detail::throw_poisoned(flag_.message());
    return value_;
  }

  bool poisoned() const { return flag_.poisoned(); }
  void clear_poison() { flag_.clear(); }

  // The lock itself.
  M& native_mutex() noexcept { return mutex_; }

 private:
  M mutex_;
  lock_detail::PoisonFlag flag_;
  T value_;
};

// An exclusive lock guarding a value of type T, poisoned like RwLock's write side.
template <class T = std::monostate, class M = std::mutex>
class Mutex {
 public:
  class Guard : public lock_detail::GuardBase<lock_detail::ExclusiveUnlock<M>> {
    using Base = lock_detail::GuardBase<lock_detail::ExclusiveUnlock<M>>;

   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    T& get() const { return *value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex& m) : Base(&m.flag_, {&m.mutex_}, true), value_(&m.value_) {}
    T* value_;
  };

  explicit Mutex(std::string_view poison_message = kDefaultPoisonMessage)
      : flag_(poison_message), value_() {}
  template <class... A>
  explicit Mutex(std::string_view poison_message, std::in_place_t, A&&... args)
      : flag_(poison_message), value_(std::forward<A>(args)...) {}

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock(OnPoison on_poison = OnPoison::Fail) {
    mutex_.lock();
    return lock_detail::admit(Guard(*this), on_poison, flag_);
  }

  T& get_mut() {
    if (flag_.poisoned()) lock_detail::throw_poisoned(flag_.message());
    return value_;
  }

  bool poisoned() const { return flag_.poisoned(); }
  void clear_poison() { flag_.clear(); }

 private:
  M mutex_;
  lock_detail::PoisonFlag flag_;
  T value_;
};

}  // namespace tovlex

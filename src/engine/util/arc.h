// Shared ownership with copy-on-write.
//
// Arc<T> is one pointer to a heap block that holds the reference counts beside the value.
// get_mut() hands out a mutable reference only to the sole strong holder with no weak holder;
// make_mut() clones the value first when it is shared. Every copy-on-write structure of the
// engine (property maps, columns, column stores, key maps, index levels, graphs) uses it.
//
// Counting follows the usual scheme: `weak` counts the Weak<T> holders plus one that all strong
// holders share, so the block is freed when `weak` drops to zero. The uniqueness test briefly
// locks the weak count so that a Weak upgraded and dropped on another thread can't slip between
// the two loads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include <mimalloc.h>

namespace tovlex {

template <class T> class Arc;
template <class T> class Weak;

namespace arc_detail {

inline constexpr std::size_t kWeakLocked = std::numeric_limits<std::size_t>::max();

template <class T>
struct ArcInner {
  std::atomic<std::size_t> strong{1};
  std::atomic<std::size_t> weak{1};
  alignas(T) unsigned char storage[sizeof(T)];

  T* value() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }

  // Blocks come from mimalloc: maps and rows are made by the hundred thousand on pool threads,
  // where the C runtime's per-thread heaps grow a few pages at a time under the address-space
  // lock and the threads queue on it.
  static void* operator new(std::size_t size) {
    if (void* p = ::mi_malloc_aligned(size, alignof(ArcInner))) return p;
    throw std::bad_alloc();
  }
  static void operator delete(void* p) noexcept { ::mi_free(p); }
};

}  // namespace arc_detail

template <class T>
class Arc {
 public:
  using element_type = T;

  Arc() noexcept = default;
  Arc(std::nullptr_t) noexcept {}
  Arc(const Arc& o) noexcept : p_(o.p_) {
    if (p_) p_->strong.fetch_add(1, std::memory_order_relaxed);
  }
  Arc(Arc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Arc& operator=(const Arc& o) noexcept {
    Arc(o).swap(*this);
    return *this;
  }
  Arc& operator=(Arc&& o) noexcept {
    Arc(std::move(o)).swap(*this);
    return *this;
  }
  ~Arc() { release(); }

  template <class... Args>
  static Arc make(Args&&... args) {
    auto* inner = new arc_detail::ArcInner<T>();
    try {
      ::new (static_cast<void*>(inner->storage)) T(std::forward<Args>(args)...);
    } catch (...) {
      delete inner;
      throw;
    }
    return Arc(inner);
  }

  void swap(Arc& o) noexcept { std::swap(p_, o.p_); }
  void reset() noexcept { Arc().swap(*this); }

  T* get() const noexcept { return p_ ? p_->value() : nullptr; }
  T& operator*() const noexcept { return *p_->value(); }
  T* operator->() const noexcept { return p_->value(); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  std::size_t strong_count() const noexcept {
    return p_ ? p_->strong.load(std::memory_order_acquire) : 0;
  }
  std::size_t weak_count() const noexcept {
    if (!p_) return 0;
    std::size_t w = p_->weak.load(std::memory_order_acquire);
    if (w == arc_detail::kWeakLocked) return 0;
    return w - 1;
  }

  // True when this is the only strong holder and no Weak exists.
  bool is_unique() const noexcept {
    if (!p_) return false;
    std::size_t one = 1;
    // Lock the weak count so no Weak can be upgraded while the strong count is read.
    if (!p_->weak.compare_exchange_strong(one, arc_detail::kWeakLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed))
      return false;
    bool unique = p_->strong.load(std::memory_order_acquire) == 1;
    p_->weak.store(1, std::memory_order_release);
    return unique;
  }

  // Mutable access for the sole holder, else nullptr.
  T* get_mut() noexcept { return is_unique() ? p_->value() : nullptr; }

  // Mutable access, cloning the value first when anyone else can see it.
  T& make_mut() {
    if (!is_unique()) *this = Arc::make(static_cast<const T&>(*p_->value()));
    return *p_->value();
  }

  static bool ptr_eq(const Arc& a, const Arc& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Arc& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  friend class Weak<T>;
  explicit Arc(arc_detail::ArcInner<T>* p) noexcept : p_(p) {}

  void release() noexcept {
    if (!p_) return;
    if (p_->strong.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      p_->value()->~T();
      drop_weak(p_);
    }
    p_ = nullptr;
  }
  static void drop_weak(arc_detail::ArcInner<T>* p) noexcept {
    if (p->weak.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      delete p;
    }
  }

  arc_detail::ArcInner<T>* p_ = nullptr;
};

template <class T, class... Args>
Arc<T> make_arc(Args&&... args) {
  return Arc<T>::make(std::forward<Args>(args)...);
}

template <class T>
class Weak {
 public:
  Weak() noexcept = default;
  explicit Weak(const Arc<T>& a) noexcept : p_(a.p_) {
    if (!p_) return;
    // Wait out a concurrent uniqueness test that holds the weak count locked.
    std::size_t cur = p_->weak.load(std::memory_order_relaxed);
    for (;;) {
      if (cur == arc_detail::kWeakLocked) {
        std::this_thread::yield();
        cur = p_->weak.load(std::memory_order_relaxed);
        continue;
      }
      if (p_->weak.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
        break;
    }
  }
  Weak(const Weak& o) noexcept : p_(o.p_) {
    if (p_) p_->weak.fetch_add(1, std::memory_order_relaxed);
  }
  Weak(Weak&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Weak& operator=(Weak o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Weak() {
    if (p_) Arc<T>::drop_weak(p_);
  }

  // A strong holder when the value still lives, else a null Arc.
  Arc<T> lock() const noexcept {
    if (!p_) return Arc<T>();
    std::size_t n = p_->strong.load(std::memory_order_relaxed);
    while (n != 0) {
      if (p_->strong.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed))
        return Arc<T>(p_);
    }
    return Arc<T>();
  }
  bool expired() const noexcept {
    return !p_ || p_->strong.load(std::memory_order_acquire) == 0;
  }

 private:
  arc_detail::ArcInner<T>* p_ = nullptr;
};

template <class T>
Weak<T> downgrade(const Arc<T>& a) noexcept {
  return Weak<T>(a);
}

}  // namespace tovlex

// Box<T>: an owned, heap-allocated child of a statement tree with value semantics.
//
// Copying a Box copies the child (the tree is copied deeply whenever the parse cache hands it
// out or a rewrite moves a sub-tree), and comparing two Boxes compares the children. A Box in a
// tree is never null; a moved-from Box may only be assigned to or destroyed.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace tovlex::cypher {

template <class T>
class Box {
 public:
  Box(const T& v) : p_(std::make_unique<T>(v)) {}  // NOLINT: implicit by design
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }
  T& get() noexcept { return *p_; }
  const T& get() const noexcept { return *p_; }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
using OptBox = std::optional<Box<T>>;

}  // namespace tovlex::cypher

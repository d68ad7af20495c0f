// The list of one kind of binding in a row: a single pointer.
//
// Every step that keeps rows (a full sort, DISTINCT, grouping, the rows a RETURN hands back)
// keeps a ResultRow per row, millions of them, and a row carries four such lists, most of them
// empty. A std::vector spends three words on each list, empty or not; this list spends one: an
// empty list is a null pointer, and a list that holds entries points at one mimalloc block that
// starts with its size and capacity. A row of a few scalars then costs its four pointers and one
// small block, not four vectors and a block.
//
// The list keeps std::vector's behaviour for what rows do with it: iterators are pointers and
// stay valid until the list grows or is erased from; a copy holds exactly the copied entries
// (copies of rows are made by the hundred thousand, each then extended by one binding); running
// out of memory throws std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <mimalloc.h>

namespace tovlex::cypher {

template <class T>
class BindingList {
  static_assert(alignof(T) <= 8, "entries must fit the block's 8-byte alignment");

  struct Header {
    std::uint32_t size;
    std::uint32_t capacity;
  };
  static constexpr std::size_t kEntriesAt = sizeof(Header);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  BindingList() noexcept = default;
  BindingList(std::initializer_list<T> entries) {
    reserve(entries.size());
    for (const T& e : entries) push_back(e);
  }
  BindingList(const BindingList& other) {
    if (other.empty()) return;
    reserve(other.size());
    std::uninitialized_copy(other.begin(), other.end(), data());
    header()->size = other.header()->size;
  }
  BindingList(BindingList&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  BindingList& operator=(const BindingList& other) {
    if (this != &other) {
      BindingList copy(other);
      swap(copy);
    }
    return *this;
  }
  BindingList& operator=(BindingList&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~BindingList() { release(); }

  void swap(BindingList& other) noexcept { std::swap(block_, other.block_); }

  size_type size() const noexcept { return block_ == nullptr ? 0 : header()->size; }
  size_type capacity() const noexcept { return block_ == nullptr ? 0 : header()->capacity; }
  bool empty() const noexcept { return size() == 0; }

  T* data() noexcept { return block_ == nullptr ? nullptr : entries(); }
  const T* data() const noexcept { return block_ == nullptr ? nullptr : entries(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  T& operator[](size_type i) noexcept { return entries()[i]; }
  const T& operator[](size_type i) const noexcept { return entries()[i]; }
  T& front() noexcept { return entries()[0]; }
  const T& front() const noexcept { return entries()[0]; }
  T& back() noexcept { return entries()[size() - 1]; }
  const T& back() const noexcept { return entries()[size() - 1]; }

  void reserve(size_type n) {
    if (n <= capacity()) return;
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    void* fresh = ::mi_malloc(kEntriesAt + n * sizeof(T));
    if (fresh == nullptr) throw std::bad_alloc();
    const std::uint32_t count = static_cast<std::uint32_t>(size());
    T* target = reinterpret_cast<T*>(static_cast<char*>(fresh) + kEntriesAt);
    if (count != 0) {
      // Moving never throws for the entries rows hold (names, node indexes, values, paths).
      std::uninitialized_move(entries(), entries() + count, target);
      std::destroy(entries(), entries() + count);
    }
    if (block_ != nullptr) ::mi_free(block_);
    block_ = fresh;
    header()->size = count;
    header()->capacity = static_cast<std::uint32_t>(n);
  }
  void shrink_to_fit() {
    if (empty()) {
      release();
    } else if (size() < capacity()) {
      BindingList tight(*this);
      swap(tight);
    }
  }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size() == capacity()) {
      // The entry may be built from one of this list's own entries: build it first.
      T made(std::forward<Args>(args)...);
      grow_for(size() + 1);
      T* slot = ::new (static_cast<void*>(entries() + size())) T(std::move(made));
      ++header()->size;
      return *slot;
    }
    T* slot = ::new (static_cast<void*>(entries() + size())) T(std::forward<Args>(args)...);
    ++header()->size;
    return *slot;
  }
  void pop_back() noexcept {
    std::destroy_at(entries() + size() - 1);
    --header()->size;
  }
  void clear() noexcept {
    if (block_ == nullptr) return;
    std::destroy(entries(), entries() + size());
    header()->size = 0;
  }
  void resize(size_type n) {
    if (n < size()) {
      std::destroy(entries() + n, entries() + size());
      header()->size = static_cast<std::uint32_t>(n);
      return;
    }
    reserve(n);
    while (size() < n) emplace_back();
  }

  // Replaces the entries by copies of [first, last), keeping the block when it is large enough.
  template <class It>
  void assign(It first, It last) {
    clear();
    reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* from = const_cast<T*>(first);
    T* to = const_cast<T*>(last);
    if (from == to) return from;
    T* new_end = std::move(to, end(), from);
    std::destroy(new_end, end());
    header()->size = static_cast<std::uint32_t>(new_end - entries());
    return from;
  }
  iterator insert(const_iterator pos, T value) {
    const size_type at = static_cast<size_type>(pos - begin());
    emplace_back(std::move(value));
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }

  friend bool operator==(const BindingList& a, const BindingList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  Header* header() noexcept { return static_cast<Header*>(block_); }
  const Header* header() const noexcept { return static_cast<const Header*>(block_); }
  T* entries() noexcept { return reinterpret_cast<T*>(static_cast<char*>(block_) + kEntriesAt); }
  const T* entries() const noexcept {
    return reinterpret_cast<const T*>(static_cast<const char*>(block_) + kEntriesAt);
  }

  void grow_for(size_type n) {
    // The first entry gets a block of its own size: most lists hold one or two entries.
    reserve(std::max<size_type>(n, capacity() * 2));
  }
  void release() noexcept {
    if (block_ == nullptr) return;
    std::destroy(entries(), entries() + size());
    ::mi_free(block_);
    block_ = nullptr;
  }

  void* block_ = nullptr;
};

template <class T>
void swap(BindingList<T>& a, BindingList<T>& b) noexcept {
  a.swap(b);
}

// std::erase_if for the list: removes the entries `pred` holds for, keeping the others' order.
template <class T, class Pred>
std::size_t erase_if(BindingList<T>& list, Pred pred) {
  auto kept_end = std::remove_if(list.begin(), list.end(), pred);
  const std::size_t removed = static_cast<std::size_t>(list.end() - kept_end);
  list.erase(kept_end, list.end());
  return removed;
}

}  // namespace tovlex::cypher

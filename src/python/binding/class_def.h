// Python classes built from method blocks.
//
// Every group of methods of a class is a MethodBlock, submitted to the class's MethodRegistry by
// a load-time constructor (TOVLEX_SUBMIT_METHOD_BLOCK), so a class's methods can live in many
// files without a central list. The type object is created once per process, on first use, from
// the class's ClassSpec plus every block submitted by then, and shared by all module objects.
//
// Instances keep their native contents inline after a small header. The header holds the
// borrow counter of borrow-checked classes and the destructor of the contents; the contents'
// C++ type is bound to the class with TOVLEX_CLASS_CONTENT so the type object knows its size.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include "engine/util/error.h"
#include "python/binding/borrow_records.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// One group of methods of a class. Method definitions use METH_FASTCALL | METH_KEYWORDS,
// METH_NOARGS, or METH_NOARGS | METH_STATIC; properties have a getter only; slots are type
// slots (Py_tp_new, Py_tp_repr, Py_tp_str, Py_sq_length, Py_nb_bool, Py_mp_subscript,
// Py_tp_iter, Py_tp_iternext). The arrays carry no sentinel entries.
struct MethodBlock {
  std::span<const PyMethodDef> methods;
  std::span<const PyGetSetDef> properties;
  std::span<const PyType_Slot> slots;
};

struct RegistryNode {
  const MethodBlock* block;
  RegistryNode* next = nullptr;
};

// The blocks of one class, newest first. It only grows; nodes are static and never freed.
class MethodRegistry {
 public:
  constexpr MethodRegistry() = default;

  // Lock-free push: the node becomes the head and its `next` the old head.
  void submit(RegistryNode* node) noexcept;

  class Iterator {
   public:
    explicit Iterator(const RegistryNode* node) : node_(node) {}
    const MethodBlock& operator*() const { return *node_->block; }
    Iterator& operator++() {
      node_ = node_->next;
      return *this;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }

   private:
    const RegistryNode* node_;
  };
  struct Range {
    const RegistryNode* head;
    Iterator begin() const { return Iterator(head); }
    Iterator end() const { return Iterator(nullptr); }
  };
  // Iterates from the head read now; a reader always sees a complete list.
  Range iter() const noexcept { return Range{head_.load(std::memory_order_acquire)}; }

 private:
  std::atomic<RegistryNode*> head_{nullptr};
};

struct ClassSpec {
  const char* qualified_name;  // "tovlex.KnowledgeGraph": module name, a dot, the class name
  const char* doc;
  bool frozen;  // false: borrow-checked
};

// The header in front of every instance's native contents.
struct ObjectHeader {
  PyObject_HEAD
  std::atomic<std::intptr_t> borrow;
  void (*drop)(void*);
};

inline constexpr std::size_t kContentOffset =
    (sizeof(ObjectHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

inline ObjectHeader* header_of(PyObject* self) noexcept {
  return reinterpret_cast<ObjectHeader*>(self);
}
inline void* content_ptr(PyObject* self) noexcept {
  return reinterpret_cast<char*>(self) + kContentOffset;
}

namespace detail {
template <class T>
inline constexpr char kContentTag = 0;
template <class T>
void drop_content(void* p) noexcept {
  static_cast<T*>(p)->~T();
}
}  // namespace detail

class ClassDef {
 public:
  constexpr explicit ClassDef(ClassSpec spec) : spec_(spec) {}
  ClassDef(const ClassDef&) = delete;
  ClassDef& operator=(const ClassDef&) = delete;

  const ClassSpec& spec() const noexcept { return spec_; }
  MethodRegistry& registry() noexcept { return registry_; }
  // The class name without its module ("KnowledgeGraph").
  const char* short_name() const noexcept;

  // The type object, created on the first call in the process. Throws PyErrAlreadySet when
  // the interpreter refuses to create it. Returns a borrowed reference (the type lives until
  // the process ends).
  PyTypeObject* type_object();

  // Binds the C++ type of the instances' contents; done at load time, before the type exists.
  void bind_content(std::size_t size, std::size_t align, const void* tag) noexcept;
  const void* content_tag() const noexcept { return content_tag_; }

  // True when `obj` is an instance of this class (or of a subtype).
  bool is_instance(PyObject* obj);

 private:
  PyTypeObject* create_type();

  ClassSpec spec_;
  MethodRegistry registry_;
  std::size_t content_size_ = 0;
  const void* content_tag_ = nullptr;
  std::atomic<PyTypeObject*> type_{nullptr};
};

// The contents of an instance whose class is bound to T.
template <class T>
T& content(PyObject* self) noexcept {
  return *std::launder(static_cast<T*>(content_ptr(self)));
}

// A new instance of `cls` (or of `type`, a subtype of it) holding T built from `args`.
template <class T, class... Args>
PyRef make_instance_of(ClassDef& cls, PyTypeObject* type, Args&&... args) {
  TOVLEX_CHECK(cls.content_tag() == &detail::kContentTag<T>,
               "instance contents do not match the class");
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) throw std::bad_alloc();
  PyRef ref = PyRef::steal(obj);
  ObjectHeader* head = header_of(obj);
  new (&head->borrow) std::atomic<std::intptr_t>(0);
  head->drop = nullptr;
  new (content_ptr(obj)) T(std::forward<Args>(args)...);
  head->drop = &detail::drop_content<T>;
  return ref;
}

template <class T, class... Args>
PyRef make_instance(ClassDef& cls, Args&&... args) {
  return make_instance_of<T>(cls, cls.type_object(), std::forward<Args>(args)...);
}

// Borrows of a borrow-checked instance. A shared borrow counts readers; the exclusive borrow
// swaps 0 for the marker -1. A refused borrow fails at once with RuntimeError, never waits.
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* self, const char* refusal = kAlreadyMutablyBorrowed);
  ~SharedBorrow() {
    borrow_records::forget(flag_);
    flag_->fetch_sub(1, std::memory_order_release);
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  std::atomic<std::intptr_t>* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObject* self, const char* refusal = kAlreadyBorrowed);
  ~ExclusiveBorrow() {
    borrow_records::forget(flag_);
    flag_->store(0, std::memory_order_release);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  std::atomic<std::intptr_t>* flag_;
};

// Load-time registration helpers (used through the macros below).
struct BlockSubmitter {
  BlockSubmitter(ClassDef& cls, RegistryNode& node) noexcept { cls.registry().submit(&node); }
};
template <class T>
struct ContentBinder {
  explicit ContentBinder(ClassDef& cls) noexcept {
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned instance contents");
    cls.bind_content(sizeof(T), alignof(T), &detail::kContentTag<T>);
  }
};

}  // namespace tovlex::py

#define TOVLEX_PY_CONCAT_INNER(a, b) a##b
#define TOVLEX_PY_CONCAT(a, b) TOVLEX_PY_CONCAT_INNER(a, b)

// Submits `block` (a MethodBlock) to the class `cls` (a ClassDef) at load time. `priority` is
// the block's place in the global block order: load-time constructors run in ascending
// priority across all files, so a class's registry ends up newest-first in that order whatever
// order the linker lays the files out in.
#define TOVLEX_SUBMIT_METHOD_BLOCK(cls, block, priority)                                    \
  namespace {                                                                              \
  ::tovlex::py::RegistryNode TOVLEX_PY_CONCAT(tovlex_block_node_, __LINE__){&(block)};     \
  __attribute__((init_priority(priority))) ::tovlex::py::BlockSubmitter TOVLEX_PY_CONCAT( \
      tovlex_block_submitter_, __LINE__)((cls), TOVLEX_PY_CONCAT(tovlex_block_node_, __LINE__)); \
  }

// Binds the C++ type of the instances' contents of class `cls`.
#define TOVLEX_CLASS_CONTENT(cls, T)                                          \
  namespace {                                                                 \
  ::tovlex::py::ContentBinder<T> TOVLEX_PY_CONCAT(tovlex_content_binder_, __LINE__)((cls)); \
  }

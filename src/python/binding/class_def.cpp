#include "python/binding/class_def.h"

#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "python/binding/call_guard.h"
#include "python/binding/errors.h"

namespace tovlex::py {

void MethodRegistry::submit(RegistryNode* node) noexcept {
  RegistryNode* head = head_.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!head_.compare_exchange_weak(head, node, std::memory_order_release,
                                        std::memory_order_relaxed));
}

const char* ClassDef::short_name() const noexcept {
  const char* dot = std::strrchr(spec_.qualified_name, '.');
  return dot != nullptr ? dot + 1 : spec_.qualified_name;
}

void ClassDef::bind_content(std::size_t size, std::size_t /*align*/, const void* tag) noexcept {
  content_size_ = size;
  content_tag_ = tag;
}

PyTypeObject* ClassDef::type_object() {
  if (PyTypeObject* type = type_.load(std::memory_order_acquire)) return type;
  return create_type();
}

bool ClassDef::is_instance(PyObject* obj) {
  PyTypeObject* type = type_object();
  return Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type);
}

namespace {

// Drops the native contents and frees the object. Runs under the destructor guard: a failure
// while dropping is reported through the unraisable-exception hook, and any exception pending
// when the object died is kept.
void native_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  ObjectHeader* head = header_of(self);
  if (void (*drop)(void*) = head->drop) {
    head->drop = nullptr;
    PyRef pending = fetch_pending_exception();
    int status = guard_value(0, [&] {
      drop(content_ptr(self));
      return 0;
    });
    (void)status;
    if (PyErr_Occurred()) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
    restore_exception(std::move(pending));
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace

PyTypeObject* ClassDef::create_type() {
  // The tables are referenced by the type's descriptors for as long as the type lives, which
  // is until the process ends; they are never freed.
  auto* methods = new std::vector<PyMethodDef>();
  auto* properties = new std::vector<PyGetSetDef>();
  std::vector<PyType_Slot> slots;
  std::set<std::string_view> names;
  bool has_new = false;
  bool has_dealloc = false;
  auto claim = [&](const char* name) {
    if (!names.insert(name).second) {
      throw Panic(fmt::format("`{}` is defined twice on {}", name, short_name()));
    }
  };
  for (const MethodBlock& block : registry_.iter()) {
    for (const PyMethodDef& def : block.methods) {
      claim(def.ml_name);
      methods->push_back(def);
    }
    for (const PyGetSetDef& def : block.properties) {
      claim(def.name);
      properties->push_back(def);
    }
    for (const PyType_Slot& slot : block.slots) {
      has_new |= slot.slot == Py_tp_new;
      has_dealloc |= slot.slot == Py_tp_dealloc;
      slots.push_back(slot);
    }
  }
  if (!methods->empty()) {
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, methods->data()});
  }
  if (!properties->empty()) {
    properties->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, properties->data()});
  }
  if (!has_dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc)});
  if (spec_.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec_.doc)});
  slots.push_back({0, nullptr});

  // Not a base type (no Python subclasses), no instance dict or weak references, not
  // immutable; a class without a constructor cannot be instantiated from Python.
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{spec_.qualified_name,
                        static_cast<int>(kContentOffset + content_size_), 0, flags,
                        slots.data()};
  PyObject* created = PyType_FromSpec(&type_spec);
  if (created == nullptr) throw_pending();
  auto* type = reinterpret_cast<PyTypeObject*>(created);
  // Type creation can run Python code (a collection); if another thread got there first, its
  // type wins and ours is dropped, so every user sees the same object.
  PyTypeObject* expected = nullptr;
  if (!type_.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return type;
}

namespace {

// A refusal with the default text (a caller that names no refusal of its own) names the
// concurrent use and the handles made for it.
#define TOVLEX_CONCURRENT_USE_TAIL                                                               \
  ": another call on this object is still running (on another thread, or one that called back " \
  "into Python on this thread), and the object serves one call at a time. To use one graph "    \
  "from several threads, share g.session() (its cypher() reads run side by side, its writes "  \
  "one at a time), read a g.freeze() snapshot, or give each thread its own "                    \
  "g.session().cursor() for the fluent methods."
constexpr const char* kMutablyBorrowedInUse = "Already mutably borrowed" TOVLEX_CONCURRENT_USE_TAIL;
constexpr const char* kBorrowedInUse = "Already borrowed" TOVLEX_CONCURRENT_USE_TAIL;
#undef TOVLEX_CONCURRENT_USE_TAIL

[[noreturn]] void refuse_borrow(const char* refusal) {
  const std::string_view text(refusal);
  if (text == kAlreadyMutablyBorrowed) throw_runtime_error(kMutablyBorrowedInUse);
  if (text == kAlreadyBorrowed) throw_runtime_error(kBorrowedInUse);
  throw_runtime_error(refusal);
}

}  // namespace

SharedBorrow::SharedBorrow(PyObject* self, const char* refusal)
    : flag_(&header_of(self)->borrow) {
  std::intptr_t current = flag_->load(std::memory_order_relaxed);
  do {
    if (current == -1) refuse_borrow(refusal);
  } while (!flag_->compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  borrow_records::note(flag_, false);
}

ExclusiveBorrow::ExclusiveBorrow(PyObject* self, const char* refusal)
    : flag_(&header_of(self)->borrow) {
  std::intptr_t expected = 0;
  if (!flag_->compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    refuse_borrow(refusal);
  }
  borrow_records::note(flag_, true);
}

}  // namespace tovlex::py

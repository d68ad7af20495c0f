// A node's built-in title and id as Python objects, read where the graph keeps them.
//
// The rows of a whole-graph answer (components, degrees) read the title and id of every node. A
// node view hands both out as Values, which copies a title held in a column; these readers take
// the title's bytes in place and an integer id straight from its column, and fall back to the
// view's Values for anything else. The answers are those of NodeView::title_ref and id_ref.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/graph/storage/node_view.h"
#include "engine/graph/storage/typed_column.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// The node's title text without a copy: the record's own title unless it is Null and the view has
// a store; then the store's heap title column, else its mapped title. NotString for a title of
// another kind (read it through view.title_ref()), Null when the node has none.
StrCell node_title_cell(const NodeView& view);

// The node's id as value_to_py(view.id_ref()) gives it.
PyRef node_id_to_py(const NodeView& view);

// Text that will become a str key, read ahead of making the str: the bytes (which must stay in
// place until the str is made) and, for text that make_str copies as ASCII, the hash the str will
// have. Finding the hash needs neither the interpreter nor a Python object, so it can be done while
// other work runs, and the dict the str goes into finds its hash already there.
struct KeyText {
  std::string_view text;
  Py_hash_t hash = -1;  // -1 when the str hashes itself on first use
};

KeyText key_text(std::string_view text);

// make_str(key.text), carrying the hash found by key_text.
PyRef key_text_to_str(const KeyText& key);

// Warms the memory the interpreter's allocator is about to hand out while an answer makes many
// small objects in a row. The allocator serves each size from blocks of 16 KiB; once earlier work
// has freed objects there in scattered order, each new object lands on a line not in cache and
// waits for it, one after the other. When a new object is the first seen in its 16 KiB region
// lately, the whole region is fetched at once, so the objects made after it there find their lines
// in cache. A region is fetched only while the regions left behind each took enough new objects to
// repay a fetch (with a retry now and then), so objects spread thinly over many regions cost few
// fetches. Only a hint: nothing is read, and an address outside the process's memory is ignored.
class RegionWarmer {
 public:
  // Notes a newly made object; a shared one (a one-character str, say) is passed over.
  void note(PyObject* object) noexcept {
    if (Py_REFCNT(object) != 1) return;
    const std::uintptr_t region = reinterpret_cast<std::uintptr_t>(object) >> kRegionBits;
    for (Recent& recent : recent_) {
      if (recent.region == region) {
        ++recent.objects;
        return;
      }
    }
    Recent& oldest = recent_[next_];
    next_ = (next_ + 1) % kRecent;
    const bool repaid = oldest.region == 0 || oldest.objects >= kRepaidObjects;
    oldest = Recent{region, 1};
    if (repaid || ++unfetched_ % kRetryEvery == 0) fetch(region);
  }

 private:
  struct Recent {
    std::uintptr_t region = 0;
    std::uint32_t objects = 0;
  };
  static void fetch(std::uintptr_t region) noexcept {
    const char* base = reinterpret_cast<const char*>(region << kRegionBits);
    for (std::size_t offset = 0; offset < kRegionBytes; offset += kLineBytes) {
      __builtin_prefetch(base + offset, 1, 2);
    }
  }

  static constexpr unsigned kRegionBits = 14;
  static constexpr std::size_t kRegionBytes = std::size_t{1} << kRegionBits;
  static constexpr std::size_t kLineBytes = 64;
  // A few regions at once: objects of a few sizes (strs of several lengths) come from as many.
  static constexpr std::size_t kRecent = 4;
  // A region that took fewer new objects than this used under an eighth of the lines fetched.
  static constexpr std::uint32_t kRepaidObjects = 32;
  static constexpr std::uint32_t kRetryEvery = 16;
  Recent recent_[kRecent];
  std::size_t next_ = 0;
  std::uint32_t unfetched_ = 0;
};

}  // namespace tovlex::py

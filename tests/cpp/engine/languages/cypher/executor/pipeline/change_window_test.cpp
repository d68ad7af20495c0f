// Selecting the change events recorded after a cursor.
#include "engine/languages/cypher/executor/pipeline/change_window.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex::cypher {
namespace change_window_test {

struct Event {
  std::uint64_t seq = 0;
};

// A fixed-capacity ring whose contents may wrap past the end of its storage.
class WrappingRing {
 public:
  WrappingRing(std::size_t capacity, std::size_t start) : slots_(capacity), start_(start) {}
  void push(std::uint64_t seq) {
    slots_[(start_ + length_) % slots_.size()] = Event{seq};
    ++length_;
  }

  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    using pointer = const Event*;
    using reference = const Event&;
    Iter(const WrappingRing* ring, std::size_t i) : ring_(ring), i_(i) {}
    const Event& operator*() const { return ring_->slots_[(ring_->start_ + i_) % ring_->slots_.size()]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    const WrappingRing* ring_;
    std::size_t i_;
  };
  Iter begin() const { return Iter(this, 0); }
  Iter end() const { return Iter(this, length_); }
  const Event* slot(std::size_t i) const { return &slots_[i]; }

 private:
  std::vector<Event> slots_;
  std::size_t start_;
  std::size_t length_ = 0;
};

template <class Ring>
std::vector<std::uint64_t> seqs_after(const Ring& ring, std::uint64_t cursor,
                                      std::optional<std::size_t> limit = std::nullopt) {
  std::vector<std::uint64_t> out;
  for (const Event* e : cdc_events_after(ring, cursor, limit)) out.push_back(e->seq);
  return out;
}

using Seqs = std::vector<std::uint64_t>;

TEST(ChangeWindow, CursorAndLimitCases) {
  std::deque<Event> ring;
  EXPECT_TRUE(seqs_after(ring, 0).empty());
  for (std::uint64_t s : {3, 4, 5, 6, 7, 8}) ring.push_back(Event{s});

  struct Case {
    std::uint64_t cursor;
    std::optional<std::size_t> limit;
    Seqs expected;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, {3, 4, 5, 6, 7, 8}},
      // The cursor's own event is excluded, the next one included.
      {5, std::nullopt, {6, 7, 8}},
      {8, std::nullopt, {}},
      {100, std::nullopt, {}},
      // A limit keeps the oldest events after the cursor.
      {3, 2, {4, 5}},
      {3, 0, {}},
      {6, 10, {7, 8}},
      // Sequence numbers compare unsigned: the largest cursor is past everything.
      {UINT64_MAX, std::nullopt, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(seqs_after(ring, c.cursor, c.limit), c.expected) << c.cursor;
}

TEST(ChangeWindow, WrappedContentsComeBackInRingOrderWithoutCopies) {
  // Capacity 5, contents starting at slot 3: events 10, 11 sit at the end of the storage, 12,
  // 13, 14 at its beginning.
  WrappingRing ring(5, 3);
  for (std::uint64_t s : {10, 11, 12, 13, 14}) ring.push(s);
  EXPECT_EQ(seqs_after(ring, 0), (Seqs{10, 11, 12, 13, 14}));
  EXPECT_EQ(seqs_after(ring, 11), (Seqs{12, 13, 14}));
  EXPECT_EQ(seqs_after(ring, 10, 2), (Seqs{11, 12}));
  std::vector<const Event*> refs = cdc_events_after(ring, 11, std::nullopt);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0], ring.slot(0));
}

}  // namespace change_window_test
}  // namespace tovlex::cypher

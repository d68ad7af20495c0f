// Slot arrays kept in nameless files: the same graph as on the heap, pages handed back without
// losing a byte, and the heap left alone by a hand-back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/storage/stable_graph.h"
#include "engine/util/slot_allocator.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace records_in_files_test {

using Graph = StableGraph<std::uint64_t, std::uint64_t>;

// A graph of `nodes` nodes and a ring of edges plus one chord per tenth node, built on `g`.
void grow(Graph& g, std::uint32_t nodes) {
  for (std::uint32_t i = 0; i < nodes; ++i) g.add_node(std::uint64_t{i} * 3 + 1);
  for (std::uint32_t i = 0; i < nodes; ++i) g.add_edge(i, (i + 1) % nodes, std::uint64_t{i} * 7);
  for (std::uint32_t i = 0; i < nodes; i += 10) g.add_edge(i, (i * 13) % nodes, i + 5);
}

// Everything a reader can see of a graph.
std::vector<std::uint64_t> picture(const Graph& g) {
  std::vector<std::uint64_t> out{g.node_count(), g.edge_count(), g.node_slot_count(), g.edge_slot_count()};
  for (std::uint32_t i = 0; i < g.node_slot_count(); ++i) {
    const std::uint64_t* w = g.node_weight(i);
    out.push_back(w ? *w : ~std::uint64_t{0});
    for (const Direction d : {Direction::Outgoing, Direction::Incoming})
      for (std::uint32_t e = g.first_edge(i, d); e != kNoIndex;) {
        out.push_back(e);
        out.push_back(*g.edge_weight(e));
        const auto links = g.edge_links()[e];
        e = links.next[static_cast<int>(d)];
      }
  }
  return out;
}

std::shared_ptr<const SlotSpace> space_in(const std::string& dir) {
  return std::make_shared<const SlotSpace>(dir);
}

class RecordsInFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_private_temp_dir("records_in_files_"); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

// 200,000 nodes make every slot array but the live bytes larger than a file-backed block's
// smallest size; 5,000 keep them all on the heap.
TEST_F(RecordsInFiles, GraphReadsTheSameOnTheHeapAndInFilesThroughGrowthRemovalAndHandBacks) {
  const std::size_t blocks_before = slot_file_blocks();
  for (const std::uint32_t nodes : {5000u, 200000u}) {
    SCOPED_TRACE(nodes);
    Graph heap, files;
    files.use_slot_space(space_in(dir_));
    grow(heap, nodes);
    grow(files, nodes);
    EXPECT_EQ(heap.record_bytes_in_files(), 0u);
    if (nodes > 100000) {
      EXPECT_GT(files.record_bytes_in_files(), std::size_t{nodes} * sizeof(std::optional<std::uint64_t>));
    } else {
      EXPECT_EQ(files.record_bytes_in_files(), 0u);
    }
    files.release_record_pages();
    EXPECT_EQ(picture(files), picture(heap));
    // Removals and reuse of slots after a hand-back.
    for (Graph* g : {&heap, &files}) {
      g->remove_node(17);
      g->remove_edge(40);
      g->add_node(99);
      g->add_edge(17, 3, 123);
    }
    files.release_edge_pages(nodes / 2);
    EXPECT_EQ(picture(files), picture(heap));
    // A copy and a move keep what they got, and the copy reads the same once the first is gone.
    Graph copy = files;
    Graph moved = std::move(files);
    moved.release_record_pages();
    EXPECT_EQ(picture(copy), picture(heap));
    EXPECT_EQ(picture(moved), picture(heap));
  }
  EXPECT_EQ(slot_file_blocks(), blocks_before);
}

TEST_F(RecordsInFiles, ExistingRecordsMoveIntoFilesAndBackToTheHeap) {
  Graph heap, g;
  grow(heap, 150000);
  grow(g, 150000);
  g.use_slot_space(space_in(dir_));
  EXPECT_GT(g.record_bytes_in_files(), 0u);
  g.release_record_pages();
  EXPECT_EQ(picture(g), picture(heap));
  g.use_slot_space(nullptr);
  EXPECT_EQ(g.record_bytes_in_files(), 0u);
  EXPECT_EQ(picture(g), picture(heap));
}

TEST_F(RecordsInFiles, SpaceThatCannotHoldFilesFallsBackToTheHeap) {
  Graph heap, g;
  g.use_slot_space(space_in(dir_ + "/missing"));
  grow(heap, 150000);
  grow(g, 150000);
  EXPECT_EQ(g.record_bytes_in_files(), 0u);
  g.release_record_pages();
  EXPECT_EQ(picture(g), picture(heap));
}

TEST_F(RecordsInFiles, HandBackLeavesHeapMemoryAndFilesNamelessInTheirDirectory) {
  // Heap memory told to go back keeps its bytes (a hand-back of heap pages would zero them).
  std::vector<std::uint8_t> heap(std::size_t{8} << 20, 0xAB);
  release_slot_pages(heap.data(), heap.size());
  EXPECT_EQ(heap[0], 0xAB);
  EXPECT_EQ(heap[heap.size() / 2], 0xAB);
  EXPECT_FALSE(slot_in_file(heap.data(), heap.size()));

  // A file-backed block keeps its bytes through a hand-back, and leaves no name behind.
  const SlotSpace space(dir_);
  const std::size_t bytes = std::size_t{4} << 20;
  auto* p = static_cast<std::uint8_t*>(slot_allocate(&space, bytes));
  ASSERT_TRUE(slot_in_file(p, bytes));
  EXPECT_FALSE(slot_in_file(p, bytes + 4096));
  for (std::size_t i = 0; i < bytes; i += 4096) p[i] = static_cast<std::uint8_t>(i >> 12);
  release_slot_pages(p, bytes);
  bool same = true;
  for (std::size_t i = 0; i < bytes; i += 4096) same = same && p[i] == static_cast<std::uint8_t>(i >> 12);
  EXPECT_TRUE(same);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  slot_deallocate(p, bytes);
  EXPECT_FALSE(slot_in_file(p, bytes));
  // Small blocks always come from the heap.
  void* small = slot_allocate(&space, 4096);
  EXPECT_FALSE(slot_in_file(small, 4096));
  slot_deallocate(small, 4096);
}

TEST_F(RecordsInFiles, ForkedChildWritesItsOwnCopy) {
  Graph g;
  g.use_slot_space(space_in(dir_));
  grow(g, 150000);
  ASSERT_GT(g.record_bytes_in_files(), 0u);
  const std::vector<std::uint64_t> before = picture(g);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's arrays are its own: its writes read back there, and release_record_pages
    // must not drop them (they are no longer in a file).
    *g.node_weight_mut(5) = 777;
    g.add_edge(1, 2, 888);
    g.release_record_pages();
    const bool ok = *g.node_weight(5) == 777 && g.record_bytes_in_files() == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(picture(g), before);
}

// A payload that owns heap memory and counts its live objects, so that a growth which moved an
// element twice, lost one or destroyed one twice shows in the values or in the count.
struct Owned {
  static inline long live = 0;
  std::string text;
  Owned() { ++live; }
  explicit Owned(std::uint32_t i) : text("payload number " + std::to_string(i) + " of the graph") { ++live; }
  Owned(Owned&& o) noexcept : text(std::move(o.text)) { ++live; }
  Owned(const Owned& o) : text(o.text) { ++live; }
  Owned& operator=(Owned&&) noexcept = default;
  Owned& operator=(const Owned&) = default;
  ~Owned() { --live; }
};
using OwnedGraph = StableGraph<Owned, Owned>;

std::vector<std::string> picture(const OwnedGraph& g) {
  std::vector<std::string> out{std::to_string(g.node_count()), std::to_string(g.edge_count()),
                               std::to_string(g.node_slot_count()), std::to_string(g.edge_slot_count())};
  for (std::uint32_t i = 0; i < g.node_slot_count(); ++i) {
    const Owned* w = g.node_weight(i);
    out.push_back(w ? w->text : "-");
    for (std::uint32_t e = g.first_edge(i, Direction::Outgoing); e != kNoIndex; e = g.edge_links()[e].next[0])
      out.push_back(std::to_string(e) + ":" + g.edge_weight(e)->text);
  }
  return out;
}

// Arrays in files grow a step at a time into their new block (one node or edge at a time, and
// in bulk through reserve_additional, append_nodes and append_edges), across many doublings
// from the smallest file-backed block up: every payload must come through once, readable and
// owned by exactly one slot, and removal, reuse and a forked child's copy must work on the
// grown arrays.
TEST_F(RecordsInFiles, PayloadsComeThroughManyDoublingsInFilesIntact) {
  struct Case {
    const char* name;
    void (*build)(OwnedGraph&, std::uint32_t);
  };
  const Case cases[] = {
      {"one at a time",
       [](OwnedGraph& g, std::uint32_t n) {
         for (std::uint32_t i = 0; i < n; ++i) g.add_node(Owned(i));
         for (std::uint32_t i = 0; i < n; ++i) g.add_edge(i, (i * 7 + 1) % n, Owned(n + i));
       }},
      {"in bulk",
       [](OwnedGraph& g, std::uint32_t n) {
         for (std::uint32_t done = 0; done < n;) {
           const std::uint32_t k = std::min<std::uint32_t>(n - done, 10000 + done / 3);
           g.reserve_additional(k, k);
           g.append_nodes(k, [&](std::size_t j) { return Owned(done + static_cast<std::uint32_t>(j)); });
           done += k;
         }
         for (std::uint32_t done = 0; done < n;) {
           const std::uint32_t k = std::min<std::uint32_t>(n - done, 10000 + done / 3);
           g.append_edges(
               k,
               [&](std::size_t j) {
                 const auto i = done + static_cast<std::uint32_t>(j);
                 return EdgeEnds{i, (i * 7 + 1) % n};
               },
               [&](std::size_t j, Owned& w) {
                 w.text = Owned(n + done + static_cast<std::uint32_t>(j)).text;
               });
           done += k;
         }
       }},
  };
  const std::size_t blocks_before = slot_file_blocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long live_before = Owned::live;
    {
      const std::uint32_t n = 250000;
      OwnedGraph heap, files;
      files.use_slot_space(space_in(dir_));
      c.build(heap, n);
      c.build(files, n);
      ASSERT_GT(files.record_bytes_in_files(), std::size_t{n} * sizeof(std::optional<Owned>));
      EXPECT_EQ(Owned::live - live_before, 4 * long{n});
      EXPECT_EQ(picture(files), picture(heap));
      for (OwnedGraph* g : {&heap, &files}) {
        for (std::uint32_t i = 5; i < n; i += 997) g->remove_node(i);
        g->add_node(Owned(7777777));
        g->add_edge(6, 7, Owned(8888888));
      }
      files.release_record_pages();
      EXPECT_EQ(picture(files), picture(heap));

      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child grows its private copy further; the parent's arrays must not see it.
        std::uint32_t last = 0;
        for (std::uint32_t i = 0; i < n; ++i) last = files.add_node(Owned(2 * n + i));
        const bool ok = files.node_weight(last)->text == Owned(3 * n - 1).text &&
                        files.node_count() == heap.node_count() + n &&
                        picture(files).size() > picture(heap).size();
        ::_exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(picture(files), picture(heap));
    }
    EXPECT_EQ(Owned::live, live_before);
  }
  EXPECT_EQ(slot_file_blocks(), blocks_before);
}

}  // namespace records_in_files_test
}  // namespace tovlex

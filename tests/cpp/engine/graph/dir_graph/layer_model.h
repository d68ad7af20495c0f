// A randomized model run for the layered indexes: a writer layer and a changing set of
// snapshots are driven by the same write pattern the graph uses (append a node under a key;
// take a node away and drop the key when its list is empty), and every layer is checked against
// a plain ordered map that was copied when the snapshot was taken.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/index_layer.h"

namespace tovlex::layer_model {

struct Stats {
  std::size_t max_levels = 0;
  int flattened_at_bound = 0;  // writes that found a full stack and flattened it
  int tombstoned_reads = 0;    // keys hidden by a tombstone above a live entry, seen by a check
};

template <class Layer, class Less>
class Run {
 public:
  using Key = typename Layer::Key;
  using Model = std::map<Key, NodeIndexList, Less>;
  struct Copy {
    Layer layer;
    Model model;
  };

  Run(std::uint64_t seed, std::vector<Key> universe) : rng_(seed), universe_(std::move(universe)) {}

  // `extra` is called as extra(layer, model) on every check (range walks, for example).
  template <class Extra>
  Stats run(int steps, Extra&& extra) {
    for (int step = 0; step < steps; ++step) {
      // The first half lets stacks grow to the bound; the second half also compacts, as the
      // graph does when it takes a writable copy.
      bool may_compact = step >= steps / 2;
      one_op(may_compact);
      check(writer_, "writer", step, extra);
      if (step % 7 == 0) {
        for (std::size_t i = 0; i < snaps_.size(); ++i) check(snaps_[i], "snapshot", step, extra);
      }
      if (::testing::Test::HasFailure()) return stats_;
    }
    for (auto& s : snaps_) check(s, "snapshot", steps, extra);
    return stats_;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void one_op(bool may_compact) {
    Layer& layer = writer_.layer;
    Model& model = writer_.model;
    const Key& key = universe_[pick(universe_.size())];
    std::size_t before = layer.level_count();
    bool wrote = true;
    switch (pick(20)) {
      case 0: case 1: case 2: case 3: case 4: case 5: {  // index a node
        auto n = static_cast<std::uint32_t>(pick(1000));
        layer.entry_mut(key).push_back(n);
        model[key].push_back(n);
        break;
      }
      case 6: case 7: case 8: {  // unindex one node of the key
        NodeIndexList* list = layer.get_mut(key);
        auto it = model.find(key);
        ASSERT_EQ(list != nullptr, it != model.end());
        if (list == nullptr) {
          wrote = false;
          break;
        }
        ASSERT_EQ(*list, it->second);
        if (!list->empty()) {
          std::size_t at = pick(list->size());
          list->erase(list->begin() + static_cast<std::ptrdiff_t>(at));
          it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (list->empty()) {
          auto removed = layer.remove(key);
          ASSERT_TRUE(removed.has_value());
          EXPECT_TRUE(removed->empty());
          model.erase(it);
        }
        break;
      }
      case 9: {  // drop the key outright
        auto removed = layer.remove(key);
        auto it = model.find(key);
        ASSERT_EQ(removed.has_value(), it != model.end());
        if (removed) {
          EXPECT_EQ(*removed, it->second);
          model.erase(it);
        } else {
          wrote = false;
        }
        break;
      }
      case 10: {  // a key indexed with no node yet
        layer.entry_mut(key);
        model[key];
        break;
      }
      case 11: case 12: case 13: case 14:  // a snapshot between writes
        snaps_.push_back(writer_);
        if (snaps_.size() > 24) snaps_.erase(snaps_.begin() + static_cast<std::ptrdiff_t>(pick(snaps_.size())));
        wrote = false;
        break;
      case 15:
        if (!snaps_.empty()) snaps_.erase(snaps_.begin() + static_cast<std::ptrdiff_t>(pick(snaps_.size())));
        wrote = false;
        break;
      case 16:  // a copy diverges: continue writing on a snapshot, keep the old writer as one
        if (!snaps_.empty()) std::swap(writer_, snaps_[pick(snaps_.size())]);
        wrote = false;
        break;
      case 17: case 18:
        if (may_compact) layer.compact();
        wrote = false;
        break;
      default:
        if (pick(4) == 0) layer.flatten();
        wrote = false;
        break;
    }
    if (wrote && before == kMaxIndexLevels && writer_.layer.level_count() == 1) ++stats_.flattened_at_bound;
    if (writer_.layer.level_count() > stats_.max_levels) stats_.max_levels = writer_.layer.level_count();
  }

  template <class Extra>
  void check(const Copy& c, const char* who, int step, Extra& extra) {
    SCOPED_TRACE(::testing::Message() << who << " after step " << step);
    const Layer& layer = c.layer;
    ASSERT_LE(layer.level_count(), kMaxIndexLevels);
    if (layer.level_count() == 1) {
      for (const auto& kv : *layer.levels()[0]) ASSERT_TRUE(kv.second.has_value()) << "tombstone in a single level";
    }
    for (const Key& k : universe_) {
      const NodeIndexList* got = layer.get(k);
      auto it = c.model.find(k);
      ASSERT_EQ(got != nullptr, it != c.model.end());
      if (got) {
        ASSERT_EQ(*got, it->second);
      } else if (layer.level_count() > 1) {
        // Count keys that an older level still holds live: they prove tombstones are read.
        for (const auto& level : layer.levels()) {
          const IndexEntry* e = level->find(k);
          if (e && e->has_value()) {
            ++stats_.tombstoned_reads;
            break;
          }
        }
      }
    }
    ASSERT_EQ(layer.len(), c.model.size());
    Model collected;
    for (const auto& ref : layer.collect_entries()) {
      ASSERT_TRUE(collected.emplace(*ref.key, *ref.nodes).second) << "a key reported twice";
    }
    ASSERT_EQ(collected, c.model);
    extra(layer, c.model);
  }

  std::mt19937_64 rng_;
  std::vector<Key> universe_;
  Copy writer_;
  std::vector<Copy> snaps_;
  Stats stats_;
};

}  // namespace tovlex::layer_model

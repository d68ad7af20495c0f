/*
 * Checks sha256_hex against three fixed digests, first in sequence and then from eight threads at
 * once, with known_digests() supplying the cases to both tests.
 */
#include "engine/util/sha256.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

struct Known {
  std::string input;
  std::string_view hex;
};

const std::vector<Known>& known_digests() {
  static const std::vector<Known> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return cases;
}

TEST(Sha256, KnownDigests) {
  for (const Known& k : known_digests()) EXPECT_EQ(sha256_hex(k.input), k.hex) << k.input.size();
  // A digest after a longer one starts afresh (the context is reused).
  EXPECT_EQ(sha256_hex("abc"), known_digests()[1].hex);
}

TEST(Sha256, ThreadsHashingAtOnceGetTheirOwnDigests) {
  std::vector<std::thread> threads;
  // Each thread counts mismatches in its own element, so the counters need no lock; they are read
  // only after every thread has been joined.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 30; ++round) {
        // The offset by t makes threads hash different inputs at the same time: in round 1, thread
        // 0 takes "abc" while thread 1 takes the million-byte string.
        const Known& k = known_digests()[static_cast<std::size_t>(t + round) % 3];
        if (sha256_hex(k.input) != k.hex) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace tovlex

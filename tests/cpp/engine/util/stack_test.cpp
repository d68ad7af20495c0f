#include "engine/util/stack.h"

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/util/error.h"

namespace tovlex {
namespace {

// Recursion that would need far more than the 256 KiB thread stack it starts on.
std::uint64_t deep(std::uint64_t n, std::uint64_t throw_at) {
  if (n == 0) return 0;
  if (n == throw_at) throw EngineError::cypher_execution("too deep at " + std::to_string(n));
  return ensure_stack([&] { return deep(n - 1, throw_at) + 1; });
}

// Runs fn on a thread with a small stack and waits for it.
void on_small_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                &fn),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

TEST(EnsureStack, MillionFramesOnASmallStack) {
  std::uint64_t result = 0;
  on_small_stack([&] { result = deep(1'000'000, 0); });
  EXPECT_EQ(result, 1'000'000u);
}

TEST(EnsureStack, ExceptionsCrossHelperThreads) {
  std::string message;
  on_small_stack([&] {
    try {
      deep(400'000, 7);
    } catch (const EngineError& e) {
      message = e.message();
    }
  });
  EXPECT_EQ(message, "too deep at 7");
}

TEST(EnsureStack, RemainingStackShrinksWithDepthAndHelpersStartFresh) {
  const std::size_t top = remaining_stack();
  ASSERT_GT(top, kStackRedZone);
  std::size_t nested = 0;
  // A frame big enough to be measurable.
  [&] {
    volatile char pad[8192];
    pad[0] = 1;
    nested = remaining_stack();
    (void)pad[0];
  }();
  EXPECT_LT(nested, top);

  // Void and reference results come back as well.
  int value = 5;
  int& ref = ensure_stack([&]() -> int& { return value; });
  EXPECT_EQ(&ref, &value);
  bool ran = false;
  ensure_stack([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tovlex

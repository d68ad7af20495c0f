// A number that tells one graph object from every other of the process, for the tallies kept
// beside a graph between its walks: unlike the object's address, it is never handed to a later
// object. A copy is another graph and draws its own; a move carries it, and the object moved
// from draws a new one.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovlex {

class GraphSerial {
 public:
  GraphSerial() noexcept : value_(draw()) {}
  GraphSerial(const GraphSerial&) noexcept : value_(draw()) {}
  GraphSerial(GraphSerial&& o) noexcept : value_(o.value_) { o.value_ = draw(); }
  GraphSerial& operator=(const GraphSerial&) noexcept {
    value_ = draw();
    return *this;
  }
  GraphSerial& operator=(GraphSerial&& o) noexcept {
    value_ = o.value_;
    o.value_ = draw();
    return *this;
  }
  std::uint64_t value() const noexcept { return value_; }

 private:
  static std::uint64_t draw() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t value_;
};

}  // namespace tovlex

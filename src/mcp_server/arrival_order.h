// The order in which tool calls arrived. The serve loop runs every call as a task of its own, so
// two calls sent one after the other may run side by side, or the later one first. A save must
// not: it waits for every tool call that arrived before it, so a save sent right after a write
// writes what that write changed.
//
// The transport gives each tools/call a ticket as it reads its line (in input order). A ticket
// is finished when its call's handler returns, or when the request is dropped without running
// (cancelled, refused): whatever comes first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

class ArrivalOrder;

// One call's place in the order. Finishing it twice is harmless.
class ArrivalToken {
 public:
  ArrivalToken(std::shared_ptr<ArrivalOrder> order, std::uint64_t seq) noexcept
      : order_(std::move(order)), seq_(seq) {}
  ~ArrivalToken() { finish(); }
  ArrivalToken(const ArrivalToken&) = delete;
  ArrivalToken& operator=(const ArrivalToken&) = delete;

  std::uint64_t seq() const noexcept { return seq_; }
  const std::shared_ptr<ArrivalOrder>& order() const noexcept { return order_; }
  void finish() const noexcept;

 private:
  std::shared_ptr<ArrivalOrder> order_;
  std::uint64_t seq_;
  mutable std::atomic<bool> finished_{false};
};

// What the transport attaches to a tools/call request.
struct ArrivalTicket {
  std::shared_ptr<ArrivalToken> token;
};

class ArrivalOrder : public std::enable_shared_from_this<ArrivalOrder> {
 public:
  // The next ticket; called by the reading thread only, in input order.
  ArrivalTicket arrive();
  // Blocks until every ticket that arrived before `seq` is finished.
  void wait_for_earlier(std::uint64_t seq);

 private:
  friend class ArrivalToken;
  void finish(std::uint64_t seq) noexcept;

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::set<std::uint64_t> open_;
};

// `inner`, finishing the call's ticket when it returns.
quillet::ToolHandler finishing_its_ticket(quillet::ToolHandler inner);

// `inner`, run once every tool call that arrived before this one has finished.
quillet::ToolHandler after_earlier_calls(quillet::ToolHandler inner);

}  // namespace tovlex::mcp_server

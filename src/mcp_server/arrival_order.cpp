/*
 * Open tickets are kept as a sorted set of arrival numbers under one mutex, and a waiter sleeps
 * until no smaller number than its own is left. The wrappers find a call's ticket in the request's
 * extensions: one finishes it, the other waits on it first. A call without a ticket runs straight
 * through.
 */
#include "mcp_server/arrival_order.h"

#include <utility>

namespace tovlex::mcp_server {

void ArrivalToken::finish() const noexcept {
  // Handler return and token destruction both come here; the exchange lets one of them through.
  if (finished_.exchange(true)) return;
  if (order_) order_->finish(seq_);
}

ArrivalTicket ArrivalOrder::arrive() {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = next_++;
  open_.insert(seq);
  return ArrivalTicket{std::make_shared<ArrivalToken>(shared_from_this(), seq)};
}

void ArrivalOrder::wait_for_earlier(std::uint64_t seq) {
  std::unique_lock lock(mu_);
  // With 3 and 5 open, 5 waits but 3 goes on, its own open ticket being no obstacle.
  cv_.wait(lock, [&] { return open_.empty() || *open_.begin() >= seq; });
}

void ArrivalOrder::finish(std::uint64_t seq) noexcept {
  {
    std::lock_guard lock(mu_);
    open_.erase(seq);
  }
  cv_.notify_all();
}

namespace {

const ArrivalToken* token_of(const quillet::RequestContext& ctx) {
  if (ctx.extensions == nullptr) return nullptr;
  const ArrivalTicket* ticket = ctx.extensions->get<ArrivalTicket>();
  return ticket != nullptr && ticket->token ? ticket->token.get() : nullptr;
}

}  // namespace

quillet::ToolHandler finishing_its_ticket(quillet::ToolHandler inner) {
  return [inner = std::move(inner)](const quillet::ToolCall& call, quillet::RequestContext& ctx) {
    // As a destructor, this also releases the waiters when `inner` throws.
    struct Finish {
      const ArrivalToken* token;
      ~Finish() {
        if (token != nullptr) token->finish();
      }
    } finish{token_of(ctx)};
    return inner(call, ctx);
  };
}

quillet::ToolHandler after_earlier_calls(quillet::ToolHandler inner) {
  return [inner = std::move(inner)](const quillet::ToolCall& call, quillet::RequestContext& ctx) {
    if (const ArrivalToken* token = token_of(ctx)) token->order()->wait_for_earlier(token->seq());
    return inner(call, ctx);
  };
}

}  // namespace tovlex::mcp_server

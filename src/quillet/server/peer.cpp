/*
 * Pairs the requests a server sends with the answers that come back, and keeps what the client
 * declared about itself. A request is entered in a table under a fresh id, sent, and then slept
 * on; another thread hands in the answer by id, or closes the table, and wakes the sleepers. One
 * mutex guards the table, the closed flag and the two session records, and it is not held while
 * the sender runs. Records are filled in before they are stored and handed out as const.
 */
#include "quillet/server/peer.h"

#include <atomic>

#include <fmt/format.h>

namespace tovlex::quillet {
namespace {

// Shared by all peers in the process, whose mutexes are separate, so the count itself has to be
// atomic.
std::atomic<std::uint64_t> g_session_serial{0};

// The result points into the record's own params, so the caller must keep the record alive while
// using it. An empty `roots` object counts as declared; a null one does not.
const jsonrpc::Json* roots_capability(const ClientInitRecord* record) {
  if (record == nullptr || !record->params.is_object()) return nullptr;
  const auto caps = record->params.find("capabilities");
  if (caps == record->params.end() || !caps->is_object()) return nullptr;
  const auto roots = caps->find("roots");
  if (roots == caps->end() || roots->is_null()) return nullptr;
  return &*roots;
}

}  // namespace

Peer::Peer(Sender sender) : sender_(std::move(sender)) {}

bool Peer::notify(std::string method, std::optional<jsonrpc::Json> params) {
  return sender_ && sender_(jsonrpc::Notification{std::move(method), std::move(params)});
}

std::shared_ptr<const ClientInitRecord> Peer::record_initialize(jsonrpc::Json params) {
  auto record = std::make_shared<ClientInitRecord>();
  if (params.is_object()) {
    const auto version = params.find("protocolVersion");
    if (version != params.end() && version->is_string()) {
      record->protocol_version = version->get<std::string>();
    }
  }
  record->params = std::move(params);
  record->session_key = fmt::format("session-{}", ++g_session_serial);
  std::lock_guard lock(mutex_);
  client_ = record;
  return record;
}

std::shared_ptr<const ClientInitRecord> Peer::per_request_session(const jsonrpc::Json& meta) {
  std::lock_guard lock(mutex_);
  // Later calls get the first record whatever their `meta` says. The lock spans both the test and
  // the store, so two first requests racing here cannot make two sessions.
  if (per_request_) return per_request_;
  auto record = std::make_shared<ClientInitRecord>();
  record->params = jsonrpc::Json::object();
  if (meta.is_object()) {
    const auto version = meta.find(kMetaProtocolVersion);
    if (version != meta.end() && version->is_string()) {
      record->protocol_version = version->get<std::string>();
      record->params["protocolVersion"] = *version;
    }
    const auto caps = meta.find(kMetaClientCapabilities);
    if (caps != meta.end()) record->params["capabilities"] = *caps;
  }
  record->session_key = fmt::format("session-{}", ++g_session_serial);
  per_request_ = record;
  return record;
}

std::shared_ptr<const ClientInitRecord> Peer::client_info() const {
  std::lock_guard lock(mutex_);
  return client_;
}

bool Peer::client_declares_roots() const {
  const auto record = client_info();
  return roots_capability(record.get()) != nullptr;
}

bool Peer::client_roots_list_changed() const {
  const auto record = client_info();
  const jsonrpc::Json* roots = roots_capability(record.get());
  if (roots == nullptr || !roots->is_object()) return false;
  const auto flag = roots->find("listChanged");
  return flag != roots->end() && flag->is_boolean() && flag->get<bool>();
}

PeerReply Peer::request(std::string method, std::optional<jsonrpc::Json> params,
                        std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return PeerReply{PeerReply::Status::Failed, {}, {}, "connection closed"};
    id = next_id_++;
    // Entered before sending, because the answer may arrive on another thread before the sender
    // has even returned.
    pending_.emplace(id, pending);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool sent = sender_ && sender_(jsonrpc::Request{id, std::move(method), std::move(params), {}});
  std::unique_lock lock(mutex_);
  if (!sent) {
    pending_.erase(id);
    return PeerReply{PeerReply::Status::Failed, {}, {}, "the request could not be sent"};
  }
  // The condition is shared by all waiters, so each checks its own slot; an answer delivered
  // before this wait began is seen at once.
  answered_.wait_until(lock, deadline, [&] { return pending->reply.has_value(); });
  pending_.erase(id);
  // The slot decides, not the clock: an answer that got in by the time the lock is held again is
  // returned even past the deadline.
  if (pending->reply) return std::move(*pending->reply);
  return PeerReply{PeerReply::Status::TimedOut, {}, {}, {}};
}

bool Peer::deliver(const jsonrpc::Message& message) {
  const jsonrpc::Json* id = nullptr;
  PeerReply reply;
  if (const auto* response = std::get_if<jsonrpc::Response>(&message)) {
    id = &response->id;
    reply.status = PeerReply::Status::Result;
    reply.result = response->result;
  } else if (const auto* error = std::get_if<jsonrpc::ErrorResponse>(&message)) {
    if (!error->id) return false;
    id = &*error->id;
    reply.status = PeerReply::Status::Error;
    reply.error = error->error;
  } else {
    return false;
  }
  // Ids given out here are integers, so the string "0" does not match request 0.
  if (!id->is_number_integer()) return false;
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(id->get<std::int64_t>());
  // The first answer wins: a duplicate that comes before the waiter has removed its entry is
  // turned away.
  if (it == pending_.end() || it->second->reply) return false;
  it->second->reply = std::move(reply);
  answered_.notify_all();
  return true;
}

void Peer::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, pending] : pending_) {
    // An answer already delivered but not yet picked up is kept.
    if (!pending->reply) pending->reply = PeerReply{PeerReply::Status::Failed, {}, {}, "connection closed"};
  }
  answered_.notify_all();
}

}  // namespace tovlex::quillet

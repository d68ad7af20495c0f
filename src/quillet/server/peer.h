// The connected MCP client as the server sees it: what it said in initialize, and the requests
// the server sends it (such as "roots/list") with their pending answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/server/jsonrpc.h"

namespace tovlex::quillet {

// The _meta keys of a request that negotiates its protocol itself.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities =
    "io.modelcontextprotocol/clientCapabilities";

// The client's initialize parameters as recorded for the connection. A record stands for one
// client session: two calls belong to the same session when they see the same record, which
// `session_key` names (unique within the process).
struct ClientInitRecord {
  jsonrpc::Json params;  // as sent (an object)
  std::string session_key;
  std::optional<std::string> protocol_version;  // the version the client asked for
};

// The answer to a request the server sent to the client.
struct PeerReply {
  enum class Status : unsigned char { Result, Error, TimedOut, Failed };
  Status status = Status::Failed;
  jsonrpc::Json result;        // Status::Result
  jsonrpc::ErrorObject error;  // Status::Error
  std::string failure;         // Status::Failed: why no answer can come
};

class Peer {
 public:
  // Writes one message to the client; false when it cannot be written (the output is gone).
  using Sender = std::function<bool(const jsonrpc::Message&)>;

  explicit Peer(Sender sender = {});

  // Records initialize parameters under a new session key and returns the record.
  std::shared_ptr<const ClientInitRecord> record_initialize(jsonrpc::Json params);
  // The recorded initialize parameters; null before initialize.
  std::shared_ptr<const ClientInitRecord> client_info() const;

  // The session of a client that negotiates per request (its requests carry the protocol version
  // and its capabilities in _meta) instead of by initialize: one record for the connection,
  // made from the first such request's _meta. It is not the initialize record: requests without
  // that negotiation still find none.
  std::shared_ptr<const ClientInitRecord> per_request_session(const jsonrpc::Json& meta);

  // The capabilities the client declared: a `roots` entry, and `listChanged` true inside it.
  // Both false before initialize.
  bool client_declares_roots() const;
  bool client_roots_list_changed() const;

  // Sends a request to the client and waits for its answer, at most `timeout` from the moment it
  // was sent. Blocks the calling thread (a request handler's, never the reader's).
  PeerReply request(std::string method, std::optional<jsonrpc::Json> params,
                    std::chrono::milliseconds timeout);

  // Sends a notification to the client; false when it cannot be written.
  bool notify(std::string method, std::optional<jsonrpc::Json> params = std::nullopt);

  // Hands an incoming response or error response to the request waiting for it. False when no
  // request of this peer waits for that id (the reader ignores such a message).
  bool deliver(const jsonrpc::Message& message);

  // No answer can arrive any more (the input ended): every waiting request fails, and later
  // ones fail at once.
  void close();

 private:
  struct Pending {
    std::optional<PeerReply> reply;
  };

  Sender sender_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::shared_ptr<const ClientInitRecord> client_;
  std::shared_ptr<const ClientInitRecord> per_request_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::int64_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace tovlex::quillet

// JSON-RPC 2.0 messages as the MCP server exchanges them: requests, notifications, responses
// and error responses. Parameters and results stay JSON values (nlohmann::json, members in byte
// order of their keys); the message kinds only fix the envelope.
//
// A request also carries an extension map keyed by type, where a transport can attach what it
// knows about the request beyond the decoded message (the graph server's transport attaches the
// raw text of the line it read). Handlers look a value up by its type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovlex::quillet::jsonrpc {

using Json = nlohmann::json;

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
// A per-request protocol version the server does not know.
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

// Empties a tree from its leaves up, so that no container is freed while it holds anything. The
// JSON library's own release of a container first copies its members to a work list as long as
// the container, which needs memory: a large tree freed while memory is short (a request whose
// handling ran out of it) would end the process. Nesting is bounded by what the line codec reads.
void release_json(Json& value) noexcept;

// Json::parse of one text, except that a failure on the way (a syntax error, or memory running
// out) releases the part already read with release_json before the error goes on.
Json parse_json(std::string_view text);

// Holds a tree and releases it with release_json when it goes, however the scope ends.
struct ReleasedOnExit {
  Json& value;
  ~ReleasedOnExit() { release_json(value); }
};

// A request id: an integer or a string, kept as the JSON value the client sent so that the
// answer echoes it exactly.
using RequestId = Json;

// Values attached to a request, at most one per type.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    const std::type_index key(typeid(T));
    auto stored = std::make_shared<const T>(std::move(value));
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(stored);
        return;
      }
    }
    entries_.emplace_back(key, std::move(stored));
  }

  template <class T>
  const T* get() const {
    const std::type_index key(typeid(T));
    for (const auto& entry : entries_) {
      if (entry.first == key) return static_cast<const T*>(entry.second.get());
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> entries_;
};

struct ErrorObject {
  std::int64_t code = kInternalError;
  std::string message;
  std::optional<Json> data;
};

struct Request {
  RequestId id;
  std::string method;
  std::optional<Json> params;  // absent when the message had none (or null)
  Extensions extensions;
};

struct Notification {
  std::string method;
  std::optional<Json> params;
};

struct Response {
  RequestId id;
  Json result;
};

struct ErrorResponse {
  std::optional<RequestId> id;  // absent for a reply to a line that named no request
  ErrorObject error;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

// An error a handler raises to answer its request with this error object.
class McpError : public std::runtime_error {
 public:
  explicit McpError(ErrorObject error)
      : std::runtime_error(error.message), error_(std::move(error)) {}
  McpError(std::int64_t code, std::string message, std::optional<Json> data = std::nullopt)
      : McpError(ErrorObject{code, std::move(message), std::move(data)}) {}
  const ErrorObject& error() const { return error_; }

 private:
  ErrorObject error_;
};

// The outcome of handling one request: a result value or an error object.
class Outcome {
 public:
  Outcome(Json result) : value_(std::move(result)) {}  // NOLINT: implicit by design
  Outcome(ErrorObject error) : value_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<Json>(value_); }
  Json& result() { return std::get<Json>(value_); }
  const Json& result() const { return std::get<Json>(value_); }
  const ErrorObject& error() const { return std::get<ErrorObject>(value_); }

 private:
  std::variant<Json, ErrorObject> value_;
};

Json error_to_json(const ErrorObject& error);

// The message as its JSON object ("jsonrpc": "2.0" included). The second takes the message's
// values over instead of copying them.
Json to_json(const Message& message);
Json to_json(Message&& message);

// release_json of every value a message holds (its id, parameters, result or error data).
void release_message(Message& message) noexcept;

// Reads a JSON value as a message; nothing when it does not have the shape of one (no
// "jsonrpc": "2.0", no member telling its kind, an id that is neither a number nor a string).
std::optional<Message> from_json(Json value);

}  // namespace tovlex::quillet::jsonrpc

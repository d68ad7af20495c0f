/*
 * Converts between JSON trees and the four message kinds, and frees trees from the leaves up.
 * from_json picks the kind by which members are present, and to_json writes the matching envelope;
 * both move subtrees rather than copy them where they own the source. parse_json and to_json hand
 * a half-built tree to release_json before passing a failure on, and release_message does the same
 * work for a message's values.
 */
#include "quillet/server/jsonrpc.h"

namespace tovlex::quillet::jsonrpc {
namespace {

// Joins several lambdas into one visitor for std::visit. A message kind without a matching lambda
// fails to compile, so a new kind cannot be forgotten.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Null is no id here; from_json lets it through for error replies only, as an absent id.
bool is_id(const Json& v) { return v.is_number() || v.is_string(); }

std::optional<Json> params_of(Json& object) {
  auto it = object.find("params");
  if (it == object.end() || it->is_null()) return std::nullopt;
  // Moved out, so the member stays in the object but its old value must not be read there again.
  return std::move(*it);
}

std::optional<ErrorObject> read_error_object(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto code = v.find("code");
  const auto message = v.find("message");
  // The end checks come before each dereference and must stay in that order.
  if (code == v.end() || !code->is_number_integer() || message == v.end() ||
      !message->is_string()) {
    return std::nullopt;
  }
  ErrorObject out{code->get<std::int64_t>(), message->get<std::string>(), std::nullopt};
  if (const auto data = v.find("data"); data != v.end()) out.data = *data;
  return out;
}

}  // namespace

// Recurses once per nesting level. For {"a":[1,2]} the inner array is cleared and set to null
// first, then the object holding it. Containers end as null, while strings, numbers and other
// scalars are left unchanged.
void release_json(Json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) release_json(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) release_json(member.second);
    members.clear();
  } else {
    return;
  }
  // The empty container is freed without a work list.
  value = nullptr;
}

Json parse_json(std::string_view text) {
  Json root;
  try {
    // The builder writes straight into root, so the part already read can be reached in the catch
    // block when parsing fails.
    nlohmann::detail::json_sax_dom_parser<Json> builder(root, /*allow_exceptions=*/true);
    Json::sax_parse(text, &builder);
  } catch (...) {
    release_json(root);
    throw;
  }
  return root;
}

Json error_to_json(const ErrorObject& error) {
  Json out = Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.data) out["data"] = *error.data;
  return out;
}

// Copies the message and lets the moving overload consume the copy, so the caller's message stays
// intact.
Json to_json(const Message& message) { return to_json(Message(message)); }

Json to_json(Message&& message) {
  Json out = Json::object();
  // Released from the leaves up if the building fails on the way (see release_json).
  try {
    out["jsonrpc"] = "2.0";
    std::visit(Overloaded{
                   [&](Request& r) {
                     out["id"] = std::move(r.id);
                     out["method"] = std::move(r.method);
                     if (r.params) out["params"] = std::move(*r.params);
                   },
                   [&](Notification& n) {
                     out["method"] = std::move(n.method);
                     if (n.params) out["params"] = std::move(*n.params);
                   },
                   [&](Response& r) {
                     out["id"] = std::move(r.id);
                     out["result"] = std::move(r.result);
                   },
                   [&](ErrorResponse& e) {
                     // An error that names no request still has its member: JSON-RPC asks for
                     // null.
                     out["id"] = e.id ? std::move(*e.id) : Json(nullptr);
                     // The error object is copied even here, so e keeps its text and data after
                     // the call.
                     out["error"] = error_to_json(e.error);
                   },
               },
               message);
  } catch (...) {
    release_json(out);
    throw;
  }
  return out;
}

void release_message(Message& message) noexcept {
  std::visit(Overloaded{
                 [](Request& r) {
                   release_json(r.id);
                   if (r.params) release_json(*r.params);
                 },
                 [](Notification& n) {
                   if (n.params) release_json(*n.params);
                 },
                 [](Response& r) {
                   release_json(r.id);
                   release_json(r.result);
                 },
                 [](ErrorResponse& e) {
                   if (e.id) release_json(*e.id);
                   if (e.error.data) release_json(*e.error.data);
                 },
             },
             message);
}

// Taken by value because its members are moved into the message. "method" is looked for first,
// then "result", then "error", so an object with both "method" and "result" is read as a request
// or notification.
std::optional<Message> from_json(Json value) {
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") return std::nullopt;
  const auto id = value.find("id");
  const bool has_id = id != value.end();
  if (const auto method = value.find("method"); method != value.end()) {
    if (!method->is_string()) return std::nullopt;
    std::string name = method->get<std::string>();
    if (!has_id) return Notification{std::move(name), params_of(value)};
    // A "method" with "id": null ends here: the member is present, so it is no notification, and
    // null is no usable id.
    if (!is_id(*id)) return std::nullopt;
    Request request;
    request.id = std::move(*id);
    request.method = std::move(name);
    request.params = params_of(value);
    return request;
  }
  if (const auto result = value.find("result"); result != value.end()) {
    if (!has_id || !is_id(*id)) return std::nullopt;
    return Response{std::move(*id), std::move(*result)};
  }
  if (const auto error = value.find("error"); error != value.end()) {
    auto object = read_error_object(*error);
    if (!object) return std::nullopt;
    std::optional<RequestId> rid;
    // An error reply may carry a null id or none; both leave rid empty, and to_json writes it back
    // as null.
    if (has_id && !id->is_null()) {
      if (!is_id(*id)) return std::nullopt;
      rid = std::move(*id);
    }
    return ErrorResponse{std::move(rid), std::move(*object)};
  }
  return std::nullopt;
}

}  // namespace tovlex::quillet::jsonrpc

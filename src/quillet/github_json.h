// Reading GitHub's JSON records: a member, a text, a count and a user's login, each with the
// answer a missing or mistyped member gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovlex::quillet::github_json {

// The member `key` of an object; none for a missing member or a value that is no object.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text under `key`; `fallback` when it is missing or not a string.
inline std::string text_of(const nlohmann::json& object, const char* key,
                           const char* fallback = "") {
  const nlohmann::json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// The non-negative integer under `key`; none otherwise.
inline std::optional<std::uint64_t> count_of(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

// The login of the user object under `key`; "(deleted)" when there is none.
inline std::string user_login(const nlohmann::json& object, const char* key) {
  const nlohmann::json* user = member(object, key);
  if (user == nullptr || !user->is_object()) return "(deleted)";
  return text_of(*user, "login", "(deleted)");
}

}  // namespace tovlex::quillet::github_json

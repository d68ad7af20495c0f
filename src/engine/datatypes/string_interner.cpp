#include "engine/datatypes/string_interner.h"

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex {

namespace {
thread_local const StringInterner* tls_serialize_interner = nullptr;
}  // namespace

std::string InternerCollision::message() const {
  return fmt::format("InternedKey hash collision at {}: '{}' conflicts with '{}'", key.value,
                     existing, conflicting);
}

EngineError InternerCollision::to_error() const {
  return EngineError::interner_collision(std::to_string(key.value), existing, conflicting);
}

StringInterner::StringInterner() : map_(make_arc<Map>()) {}

std::optional<InternerCollision> StringInterner::try_intern(InternedKey key,
                                                            std::string_view name) {
  if (const std::string* held = find(key)) {
    if (*held == name) return std::nullopt;
    return InternerCollision{key, *held, std::string(name)};
  }
  // Copy on write: a map shared with another graph copy is copied whole before the insert.
  map_.make_mut().emplace(key, std::string(name));
  return std::nullopt;
}

InternedKey StringInterner::intern(std::string_view name) {
  InternedKey key = InternedKey::from_name(name);
  if (auto collision = try_intern(key, name)) throw collision->to_error();
  return key;
}

template <class Name>
std::variant<std::vector<InternedKey>, InternerCollision> StringInterner::check_batch(
    std::span<const Name> names, KeyFn key_fn) const {
  std::vector<InternedKey> keys;
  keys.reserve(names.size());
  // A short batch (the properties of one write) is checked against its own earlier names by a
  // scan: building a hash map for a handful of names cost more than the names themselves.
  constexpr std::size_t kScannedBatch = 16;
  const bool scan = names.size() <= kScannedBatch;
  // Names of this batch by key, for collisions between two names that are both new.
  absl::flat_hash_map<InternedKey, std::string_view, InternedKeyHash> batch;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view name(names[i]);
    InternedKey key = key_fn(name);
    if (const std::string* held = find(key); held != nullptr && *held != name)
      return InternerCollision{key, *held, std::string(name)};
    if (scan) {
      // The first earlier name of the same key is the one a map would hold.
      for (std::size_t j = 0; j < i; ++j) {
        if (keys[j] != key) continue;
        std::string_view first(names[j]);
        if (first != name) return InternerCollision{key, std::string(first), std::string(name)};
        break;
      }
    } else {
      auto [it, inserted] = batch.emplace(key, name);
      if (!inserted && it->second != name)
        return InternerCollision{key, std::string(it->second), std::string(name)};
    }
    keys.push_back(key);
  }
  return keys;
}

std::variant<std::vector<InternedKey>, InternerCollision> StringInterner::keys_for_names_using(
    std::span<const std::string> names, KeyFn key_fn) const {
  return check_batch(names, key_fn);
}

std::variant<std::vector<InternedKey>, InternerCollision> StringInterner::keys_for_names_using(
    std::span<const std::string_view> names, KeyFn key_fn) const {
  return check_batch(names, key_fn);
}

std::optional<std::string> StringInterner::check_names(std::vector<std::string> names) const {
  auto result = keys_for_name_list(std::move(names));
  if (auto* c = std::get_if<InternerCollision>(&result)) return c->message();
  return std::nullopt;
}

const std::string* StringInterner::find(InternedKey key) const noexcept {
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

const std::string& StringInterner::resolve(InternedKey key) const {
  if (const std::string* name = find(key)) return *name;
  throw_internal(__FILE__, __LINE__,
                 fmt::format("InternedKey {} not found in StringInterner ({} entries)", key.value,
                             size()));
}

SerializeInternerGuard::SerializeInternerGuard(const StringInterner& interner) noexcept
    : previous_(tls_serialize_interner) {
  tls_serialize_interner = &interner;
}

SerializeInternerGuard::~SerializeInternerGuard() { tls_serialize_interner = previous_; }

const StringInterner* serialize_interner() noexcept { return tls_serialize_interner; }

std::string_view InternedKey::serialized_name() const {
  const StringInterner* interner = tls_serialize_interner;
  if (interner == nullptr)
    throw_internal(__FILE__, __LINE__,
                   "BUG: SERIALIZE_INTERNER not set during InternedKey serialization");
  return interner->resolve(*this);
}

}  // namespace tovlex

#include "engine/blueprint/build/cache.h"

#include <fmt/format.h>

namespace tovlex::blueprint {

std::variant<const InputSource*, std::string> lookup_named_spec(const InputsMap& inputs,
                                                                std::string_view name) {
  if (const auto* source = inputs.find(name)) return source->get();
  if (inputs.empty()) return fmt::format("input '{}' is not declared (no inputs declared)", name);
  std::string names;
  for (const auto& [key, _] : inputs) {
    if (!names.empty()) names += ", ";
    names += key;
  }
  return fmt::format("input '{}' is not declared; declared inputs: {}", name, names);
}

void TypedColumnCache::store(const std::string& input, OrderedMap<ColumnKind> kinds) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(input, std::move(kinds));
}

std::optional<OrderedMap<ColumnKind>> TypedColumnCache::find(const std::string& input) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(input);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

SharedTableResult BuildCache::get_or_load(const InputsMap& inputs, const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(name); it != entries_.end()) return it->second;
  }
  SharedTableResult outcome = std::string();
  auto found = lookup_named_spec(inputs, name);
  if (auto* message = std::get_if<std::string>(&found)) {
    outcome = std::move(*message);
  } else {
    RowTableResult loaded = std::get<const InputSource*>(found)->load();
    if (auto* table = std::get_if<RowTable>(&loaded))
      outcome = SharedTable(std::make_shared<const RowTable>(std::move(*table)));
    else
      outcome = std::move(std::get<std::string>(loaded));
  }
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(name, outcome);
  return outcome;
}

}  // namespace tovlex::blueprint

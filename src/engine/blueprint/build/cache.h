// Inputs by name, and the cache that loads each input at most once per build.
//
// Every stage of a build (nodes, foreign keys, manual nodes, junction tables) asks the cache for
// the table of an input instead of reading the file itself, so a file read by several
// specifications is parsed once. The lock guards only the map: loads run outside it, so loads of
// different inputs proceed in parallel; two threads that miss the same name at once both load
// it and the later store wins. A failure is cached like a table and repeated without a new
// attempt.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "engine/blueprint/document/ordered_map.h"
#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint {

// Input name -> source, in the order the sources were registered.
using InputsMap = OrderedMap<std::unique_ptr<InputSource>>;

// The source registered under `name`, or the message naming the declared inputs.
std::variant<const InputSource*, std::string> lookup_named_spec(const InputsMap& inputs,
                                                                std::string_view name);

using SharedTable = std::shared_ptr<const RowTable>;
using SharedTableResult = std::variant<SharedTable, std::string>;

// Per input, the kinds a streamed node build settled for its key columns, so that a streamed
// foreign-key build of the same input reads ids the way the nodes were keyed.
class TypedColumnCache {
 public:
  void store(const std::string& input, OrderedMap<ColumnKind> kinds);
  std::optional<OrderedMap<ColumnKind>> find(const std::string& input) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, OrderedMap<ColumnKind>> entries_;
};

class BuildCache {
 public:
  SharedTableResult get_or_load(const InputsMap& inputs, const std::string& name);
  TypedColumnCache& typed_columns() noexcept { return typed_columns_; }

 private:
  TypedColumnCache typed_columns_;
  std::mutex mutex_;
  std::unordered_map<std::string, SharedTableResult> entries_;
};

}  // namespace tovlex::blueprint

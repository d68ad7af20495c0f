#include "engine/algorithms/vector/skipped_keys.h"

#include <charconv>

#include <fmt/format.h>

#include "engine/formats/records/debug_text.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

// Whether `id` names a node of `type` when read as the other kind of id: a text of an integer as
// that integer, an integer as its text.
bool names_a_node_of_other_kind(const DirGraph& g, const std::string& type, const Value& id,
                                bool& as_integer) {
  if (id.is_string()) {
    const std::string_view text = id.as_str();
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    as_integer = true;
    return g.lookup_by_id(type, Value::int64(n)).has_value();
  }
  if (id.is_int64() || id.is_unique_id()) {
    as_integer = false;
    const std::string text =
        id.is_int64() ? std::to_string(id.as_int64()) : std::to_string(id.as_unique_id());
    return g.lookup_by_id(type, Value::string(std::string_view(text))).has_value();
  }
  return false;
}

// A key as the warnings show it: a text in single quotes, an integer bare.
std::string key_text(const Value& key) {
  if (key.is_string()) return fmt::format("'{}'", key.as_str());
  if (key.is_int64()) return std::to_string(key.as_int64());
  // A unique id is the integer it was loaded as.
  if (key.is_unique_id()) return std::to_string(key.as_unique_id());
  return debug_text(key);
}

}  // namespace

void SkippedKeys::note(const DirGraph& g, const std::string& type, const Value& key) {
  if (count++ == 0) first = key;
  bool as_integer = false;
  if (names_a_node_of_other_kind(g, type, key, as_integer)) {
    ++of_other_kind;
    other_kind_is_integer = as_integer;
  }
}

std::string skipped_keys_warning(std::string_view call, std::string_view type,
                                 std::uint64_t given, const SkippedKeys& skipped, KeysFrom from) {
  std::string text = fmt::format(
      "{}: {} of {} key(s) name no {} node and were skipped (the first: {}).", call,
      skipped.count, given, type, key_text(skipped.first));
  if (skipped.of_other_kind != 0 && from == KeysFrom::Caller) {
    text += fmt::format(
        " {} of them name a node when read as {}, the kind of the type's ids: pass the keys as "
        "{}.",
        skipped.of_other_kind, skipped.other_kind_is_integer ? "an integer" : "text",
        skipped.other_kind_is_integer ? "integers (int(key))" : "text (str(key))");
  } else if (skipped.of_other_kind != 0) {
    text += fmt::format(
        " {} of them name a node when read as {}, the kind of the type's ids: the graph the "
        "vectors come from holds these ids as {}.",
        skipped.of_other_kind, skipped.other_kind_is_integer ? "an integer" : "text",
        skipped.other_kind_is_integer ? "texts" : "integers");
  }
  return text;
}

std::string skipped_relationships_warning(std::string_view call,
                                          const StoreSkippedRelationships& skipped) {
  return fmt::format(
      "{} into ('{}', '{}'): {} of {} vector(s) name no {} relationship of this graph and were "
      "skipped (the first: ({} id={}) to ({} id={})).",
      call, skipped.type, skipped.column, skipped.count, skipped.given, skipped.type,
      skipped.first_source_type, key_text(skipped.first_source_id), skipped.first_target_type,
      key_text(skipped.first_target_id));
}

}  // namespace tovlex

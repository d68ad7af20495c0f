/*
 * Turns a column and a few owner names into one ready-to-show sentence. The overload taking ids
 * converts each to a name and hands over to the one taking strings, so the wording lives in one
 * place. Neither limits the names listed; the caller chooses them.
 */
#include "engine/graph/storage/mended_text_warning.h"

#include <vector>

#include <fmt/format.h>

#include "engine/datatypes/value_text.h"

namespace tovlex {

// The quotes keep a text id '12' apart from the number 12.
std::string mended_node_name(const Value& id) {
  return id.is_string() ? fmt::format("'{}'", id.as_str()) : format_plain_text(id);
}

std::string mended_text_warning(std::string_view type, std::string_view column,
                                std::span<const std::string> owners, std::size_t count,
                                std::string_view owner_kind) {
  std::string cell;
  if (column == "__id__") {
    cell = fmt::format("the id of {}", type);
  } else if (column == "__title__") {
    cell = fmt::format("the title of {}", type);
  } else {
    cell = fmt::format("{}.{}", type, column);
  }
  std::string named;
  for (const std::string& owner : owners) {
    if (!named.empty()) named += ", ";
    named += owner;
  }
  // `count` is the total and `owners` only the part shown: 7 texts with 5 names given end in " and
  // 2 more".
  if (count > owners.size()) named += fmt::format(" and {} more", count - owners.size());
  return fmt::format(
      "{}: {} {} saved with bytes that are not UTF-8 now {} U+FFFD (\xEF\xBF\xBD) in place of "
      "them, in the {}{} {}. Set {} to the intended text and save to keep it",
      cell, count, count == 1 ? "text" : "texts", count == 1 ? "reads with" : "read with",
      owner_kind, count == 1 ? "" : "s", named, count == 1 ? "it" : "them");
}

std::string mended_text_warning(std::string_view type, std::string_view column,
                                std::span<const Value> ids, std::size_t count) {
  std::vector<std::string> nodes;
  nodes.reserve(ids.size());
  for (const Value& id : ids) nodes.push_back(mended_node_name(id));
  return mended_text_warning(type, column, nodes, count, "node");
}

}  // namespace tovlex

// The refusals of a write that would give a node two titles: a `title` beside the title field
// of another name that a node type was loaded with. A node has one title, so the two writes
// (bulk loads and Cypher) refuse the clash in the same words.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovlex {

// "{subject} gives 'title' beside '{field}', the title field of node type '{type}': a node has
// one title, so the 'title' value would be lost. ..." for a CREATE, MERGE or map SET.
inline std::string second_title_refusal(std::string_view subject, std::string_view type,
                                        std::string_view title_field) {
  return fmt::format(
      "{0} gives 'title' beside '{1}', the title field of node type '{2}', with another value: a "
      "node has one title, so the 'title' value would be lost. Give the title once (as '{1}'), "
      "or keep the other value under another property name. Nothing was written.",
      subject, title_field, type);
}

// A write of `title` alone on such a type would write over the title field's value.
inline std::string title_field_write_refusal(std::string_view clause, std::string_view type,
                                             std::string_view title_field) {
  if (clause == "REMOVE")
    return fmt::format(
        "REMOVE of 'title' refused: the title of node type '{0}' is its '{1}' property, so this "
        "would remove '{1}'. REMOVE '{1}' to clear the title. Nothing was written.",
        type, title_field);
  return fmt::format(
      "{0} of 'title' refused: the title of node type '{1}' is its '{2}' property, so this would "
      "write over '{2}'. {0} '{2}' to change the title, or keep the value under another property "
      "name. Nothing was written.",
      clause, type, title_field);
}

}  // namespace tovlex

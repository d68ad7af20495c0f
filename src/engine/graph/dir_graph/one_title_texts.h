// The refusals of a write that would give a node two titles: a `title` beside the title field
// of another name that a node type was loaded with. A node has one title, so every write (bulk
// loads, Cypher, the fluent writers) refuses the clash in the same words.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovlex {

// The reason every refusal of a second title gives.
inline constexpr std::string_view kOneTitleReason =
    "a node has one title, so the 'title' column would be lost";

// A load whose data has a 'title' column and names another column as the title field.
inline std::string title_column_refusal(std::string_view title_field) {
  return fmt::format(
      "The data has a 'title' column and names '{0}' as the title field: {1}. Name 'title' as "
      "the title field, or rename or drop the 'title' column (to keep it as a property, rename "
      "it). Nothing was written.",
      title_field, kOneTitleReason);
}

// A load that names no title field and has a 'title' column, for a type whose titles come from
// `title_field`.
inline std::string declared_title_column_refusal(std::string_view type,
                                                 std::string_view title_field) {
  return fmt::format(
      "The data has a 'title' column and node type '{0}' takes its titles from '{1}': {2}. Give "
      "the titles in the '{1}' column, or rename or drop the 'title' column (to keep it as a "
      "property, rename it). Nothing was written.",
      type, title_field, kOneTitleReason);
}

// A copy of another graph's nodes (extend) that hold a property named as the type's title field
// beside their titles.
inline std::string copied_title_field_refusal(std::string_view type, std::string_view title_field) {
  return fmt::format(
      "The nodes of type '{0}' being merged hold a '{1}' property beside their titles, and node "
      "type '{0}' here takes its titles from '{1}': a node has one title, so one of the two "
      "would be lost. Rename the '{1}' property in the source graph, or merge its nodes under "
      "another type. Nothing was written.",
      type, title_field);
}

// "{subject} gives 'title' beside '{field}', the title field of node type '{type}', with another
// value: a node has one title, ..." for a CREATE, MERGE or map SET.
inline std::string second_title_refusal(std::string_view subject, std::string_view type,
                                        std::string_view title_field) {
  return fmt::format(
      "{0} gives 'title' beside '{1}', the title field of node type '{2}', with another value: "
      "{3}. Give the title once (as '{1}'), or keep the other value under another property "
      "name. Nothing was written.",
      subject, title_field, type, kOneTitleReason);
}

// A write of `title` alone on such a type would write over the title field's value. `clause`
// is "SET" or "REMOVE" for Cypher, "write" for the fluent writers.
inline std::string title_field_write_refusal(std::string_view clause, std::string_view type,
                                             std::string_view title_field) {
  if (clause == "REMOVE")
    return fmt::format(
        "REMOVE of 'title' refused: the title of node type '{0}' is its '{1}' property, so this "
        "would remove '{1}'. REMOVE '{1}' to clear the title. Nothing was written.",
        type, title_field);
  const bool fluent = clause == "write";
  return fmt::format(
      "{0} of 'title' refused: the title of node type '{1}' is its '{2}' property, so this would "
      "write over '{2}'. {3} '{2}' to change the title, or keep the value under another property "
      "name. Nothing was written.",
      fluent ? "A write" : clause, type, title_field, fluent ? "Write" : clause);
}

}  // namespace tovlex

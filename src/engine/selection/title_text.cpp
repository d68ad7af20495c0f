/*
 * Turns a title value into text: a string is copied out unchanged, and the functions differ only
 * for other kinds.
 */
#include "engine/selection/title_text.h"

#include "engine/formats/records/debug_text.h"

namespace tovlex {

std::string title_or_debug_text(const Value& title) {
  if (title.is_string()) return std::string(title.as_str());
  return debug_text(title);
}

std::string title_or_display_text(const Value& title) {
  if (title.is_string()) return std::string(title.as_str());
  return title.to_display_string();
}

std::string title_or_empty(const Value& title) {
  if (title.is_string()) return std::string(title.as_str());
  // The caller can't tell a number or Null from a title that is an empty string.
  return std::string();
}

}  // namespace tovlex

// The front matter of a skill file: the YAML block between the opening and closing "---" lines.
//
// Unknown top-level keys are skipped (they may repeat); the keys it names may not. Any scalar
// reads as its text where a string is wanted, booleans are only the six spellings true/True/TRUE
// and false/False/FALSE, written plain. The gate (`applies_when`) and its property check refuse
// keys they do not name. A refusal carries the key path and the line and column in the text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/server/skill_gate.h"

namespace tovlex::quillet {

enum class Delivery { Eager, Lazy };

struct SkillFrontmatter {
  std::string name;
  std::string description;
  std::optional<std::map<std::string, std::string>> applies_to;
  std::vector<std::string> references_tools;
  std::vector<std::string> references_arguments;
  std::vector<std::string> references_properties;
  bool auto_inject_hint = true;
  std::optional<AppliesWhen> applies_when;
  Delivery delivery = Delivery::Lazy;
  bool operator==(const SkillFrontmatter&) const = default;
};

// A refusal of the front-matter reader, position included.
struct FrontmatterError {
  std::string message;
};

// Reads the front matter text. Throws FrontmatterError; no partial record comes out.
SkillFrontmatter read_skill_frontmatter(std::string_view yaml_text);

}  // namespace tovlex::quillet

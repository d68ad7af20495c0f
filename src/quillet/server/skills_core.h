// The small skill types the framework server itself holds: where a skill came from, what a
// registration pass advertised, and the skill state of the server's registry. Kept apart from
// skills.h (files, layers, resolution) so that the server's header stays light.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillet/server/skill_frontmatter.h"

namespace tovlex::quillet {

// The origin of a skill. Display texts: "project", "pack:{dir}", "owned:{label}", "inline",
// "bundled".
struct SkillLayer {
  enum class Kind : std::uint8_t { Project, Pack, Owned, Inline, Builtin };
  Kind kind = Kind::Builtin;
  std::string text;  // the pack's directory or the owned layer's label; empty otherwise

  static SkillLayer project() { return {Kind::Project, {}}; }
  static SkillLayer pack(std::string dir) { return {Kind::Pack, std::move(dir)}; }
  static SkillLayer owned(std::string label) { return {Kind::Owned, std::move(label)}; }
  static SkillLayer inline_layer() { return {Kind::Inline, {}}; }
  static SkillLayer builtin() { return {Kind::Builtin, {}}; }

  std::string fmt() const;
  bool operator==(const SkillLayer&) const = default;
};

// One skill a registration pass put in front of agents.
struct SkillAdvertisement {
  SkillLayer layer;
  std::string name;
  std::string description;
  Delivery delivery = Delivery::Lazy;
  bool operator==(const SkillAdvertisement&) const = default;
};

// What a registration pass left behind in the server; replaced by the next pass, except the
// fingerprints, which accumulate over the server's life so that a body changed between any two
// passes is noticed.
struct SkillRegistryState {
  std::vector<std::string> skill_prompts;  // prompts the last pass added
  std::vector<SkillAdvertisement> advertised_skills;  // ascending name
  // For each tool, the lazy skills whose loader pointer its description carries, by name.
  std::map<std::string, std::vector<std::string>, std::less<>> lazy_skills_by_tool;
  std::map<std::string, std::uint64_t, std::less<>> skill_fingerprints;
};

// The outcome of a registration pass: what it advertised, or the refusal text when it was not
// allowed to run (nothing was changed then).
struct SkillPassResult {
  std::vector<SkillAdvertisement> advertised;
  std::optional<std::string> failure;
  bool ok() const { return !failure; }
};

}  // namespace tovlex::quillet

// Skills carried by a graph: short Markdown guidance for agents, one TovlexSkill node each, and
// their SKILL.md form (a YAML front matter block with the fields, the body below it).
//
// Writes go through the ordinary mutating statement path with fixed MERGE and DETACH DELETE
// statements, so skills travel with the graph and its write-ahead log like any other nodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {
class DirGraph;
}

namespace tovlex::recipes {

// How an agent host serves a skill: lazy advertises the name and description and serves the
// body on request; eager inlines the body.
class SkillDelivery {
 public:
  enum Mode : std::uint8_t { Eager, Lazy };

  constexpr SkillDelivery(Mode mode = Lazy) noexcept : mode_(mode) {}  // NOLINT: a plain value
  constexpr operator Mode() const noexcept { return mode_; }

  // Exactly "lazy" or "eager"; anything else is the InvalidArgument error of argument "delivery".
  static SkillDelivery parse(std::string_view text);
  std::string_view text() const noexcept { return mode_ == Eager ? "eager" : "lazy"; }

 private:
  Mode mode_;
};

struct Skill {
  std::string name;
  std::string description;
  std::string body;
  std::vector<std::string> references_tools;
  SkillDelivery delivery;

  bool operator==(const Skill& o) const {
    return name == o.name && description == o.description && body == o.body &&
           references_tools == o.references_tools && delivery == o.delivery;
  }
};

// The longest body a skill may carry, in bytes.
inline constexpr std::size_t kMaxSkillBodyBytes = 16384;

inline constexpr std::string_view kSkillReadOnlyText =
    "Graph is in read-only mode — skills cannot be created, updated or deleted. Re-enable "
    "mutations before writing skills.";

// The name checks alone: a non-blank single path-safe token (no white space, control character,
// '/', '\' or ':', and not "." or ".."). Throws the InvalidArgument error of argument "name".
void skill_name_validate(std::string_view name);

// The name checks, then a non-blank description and a body of at most kMaxSkillBodyBytes.
void skill_validate(const Skill& skill);

// The skill of the node at `node`; the body is read only when `include_body`.
Skill skill_from_node(const DirGraph& graph, std::uint32_t node, bool include_body);

// The first skill node, in node order, whose `name` is a String equal to `name`; NodeNotFound
// ("TovlexSkill", the quoted name) when there is none.
Skill skill_get(const DirGraph& graph, std::string_view name);

// Every skill without its body, sorted by name (byte order, stable).
std::vector<Skill> skill_list(const DirGraph& graph);

// Validates, refuses a read-only graph, then creates or replaces the skill. True when a skill of
// that name existed before. `graph` must be writable and held exclusively.
bool skill_set(DirGraph& graph, const Skill& skill, bool read_only);

// Removes every skill node of the name; false (and nothing run) when there is none.
bool skill_delete(DirGraph& graph, std::string_view name, bool read_only);

// The text as a JSON string literal, which YAML reads back unchanged as a double-quoted scalar.
std::string yaml_quote_string(std::string_view text);

// The SKILL.md text of a skill: the front matter lines, an empty line, then the body as stored.
std::string skill_render_markdown(const Skill& skill);

// Writes every skill to `directory` (created with its parents when missing) as "{name}.md" and
// gives the names written, in name order. Every stored name is checked before any file is
// written: a name that could leave the directory refuses the whole export.
std::vector<std::string> skills_export(const DirGraph& graph, const std::string& directory);

}  // namespace tovlex::recipes

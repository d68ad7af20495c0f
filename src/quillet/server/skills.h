// Skills: methodology documents handed to agents. A document is a YAML front matter between two
// "---" lines, then a Markdown body. This header covers reading documents, files and skill
// directories, and merging the layers a server draws its skills from into one set by name:
//
//   built-in documents < owned layers (in order) < manifest inline skills (in order)
//     < pack directories (the first declared wins) < the project directory beside the manifest
//
// A bad document anywhere but among the built-in ones is skipped with a warning and a
// `SkippedSkill` entry; it never hides the other documents of its layer. Registration and
// delivery of the resolved set are in skills_registration.h.
//
// Log lines use the target "quillet::server::skills".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/server/manifest.h"
#include "quillet/server/skill_frontmatter.h"
#include "quillet/server/skills_core.h"

namespace tovlex::quillet {

inline constexpr std::size_t kSkillSoftLimit = 4096;
inline constexpr std::size_t kSkillHardLimit = 16384;
inline constexpr std::size_t kSkillSessionLimit = 65536;

struct Skill {
  SkillLayer layer;
  SkillFrontmatter frontmatter;
  std::string body;  // byte for byte after the closing delimiter line; may be empty
};

// Every skill-loading failure. `what()` is the display text.
class SkillError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    MissingDelimiter,
    InvalidYaml,
    MissingField,
    TooLarge,
    MissingPath,
    BuiltinMalformed,
    ManifestLoad
  };

  static SkillError io(std::string_view path, std::string_view system_error);
  static SkillError missing_delimiter(std::string_view path);
  static SkillError invalid_yaml(std::string_view path, std::string_view message);
  // Front matter nested past the reader's `limit` levels, noticed near `line`.
  static SkillError too_deep(std::string_view path, int limit, int line);
  static SkillError missing_field(std::string_view path, std::string_view field);
  static SkillError too_large(std::string_view path, std::size_t bytes, std::size_t limit);
  static SkillError missing_path(std::string_view declared, std::string_view resolved);
  static SkillError builtin_malformed(std::string_view name, std::string_view message);
  static SkillError manifest_load(std::string_view path, std::string_view message);

  Kind kind() const { return kind_; }

 private:
  SkillError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// A document left out without failing the whole load.
struct SkippedSkill {
  std::string path;    // file, directory or pseudo path ("<inline:x>", ...)
  std::string reason;  // normally a SkillError's display text
  bool operator==(const SkippedSkill&) const = default;
};

// Answers the graph conditions of skill gates; supplied by the server embedding the framework.
// No answer (nullopt) makes the condition undecidable, which suppresses the skill.
class SkillGateContext {
 public:
  virtual ~SkillGateContext() = default;
  virtual std::optional<bool> graph_has_node_type(const std::vector<std::string>& node_types) const = 0;
  virtual std::optional<bool> graph_has_property(const std::string& node_type,
                                                 const std::string& prop_name) const = 0;
};

struct OwnedLayer {
  SkillLayer layer;  // normally Owned with a label
  std::vector<std::pair<std::string, std::string>> documents;  // (name, document text)
};

struct SkillPack {
  std::string dir;       // resolved, an existing directory
  std::string declared;  // as the manifest wrote it
};

// The layers a server resolves its skills from.
struct SkillLayers {
  std::vector<std::pair<std::string, std::string>> builtin;  // (name, document text)
  std::vector<OwnedLayer> owned;
  std::vector<InlineSkill> inline_skills;
  std::vector<SkillPack> packs;
  std::optional<std::string> project_dir;
  // Admits the built-in and the owned layers together; set by a `true` entry of the manifest.
  bool include_builtin = false;
  std::shared_ptr<const SkillGateContext> gate_context;

  // Takes the manifest's `skills` declaration: `true` admits the built-in layers, a path joins
  // the packs (it must be an existing directory: SkillError MissingPath otherwise, and the rest
  // is not looked at), an inline entry joins the inline skills. No declaration admits nothing
  // built-in.
  SkillLayers with_manifest_skills(const std::optional<std::vector<SkillSource>>& declaration,
                                   const std::string& manifest_path) &&;
  // Sets the project directory "<stem>.skills" beside the manifest when it is a directory.
  SkillLayers with_project_dir(const std::string& manifest_path) &&;
};

struct ResolvedSkills {
  std::map<std::string, Skill, std::less<>> skills;  // by front-matter name
  std::vector<SkippedSkill> skipped;                  // in layer order
  std::shared_ptr<const SkillGateContext> gate_context;
};

struct ParsedSkill {
  SkillFrontmatter frontmatter;
  std::string body;
};

namespace skills {

// Splits and reads one document held in memory; `path` only names it in errors. Throws
// SkillError (MissingDelimiter, InvalidYaml, MissingField).
ParsedSkill parse_skill_file(std::string_view text, std::string_view path);

// Reads one skill file: above 16384 bytes it is refused (TooLarge), above 4096 it is read with
// a warning. Only regular files are read. Throws SkillError.
Skill load_skill_file(const std::string& path, const SkillLayer& layer);

struct DirLoad {
  std::vector<Skill> skills;  // in the order the directory lists them
  std::vector<SkippedSkill> skipped;
};
// Every "*.md" file (extension exactly "md") directly in `dir`. A missing directory gives
// nothing; only a listing that fails throws (Io).
DirLoad load_skill_dir(const std::string& dir, const SkillLayer& layer);

// A declared skills path: absolute as is, "~/x" under $HOME when it is set, anything else
// joined onto `base` (the manifest's directory; empty means the current directory).
std::string expand_skill_path(std::string_view declared, std::string_view base);

// "<manifest dir>/<manifest stem>.skills".
std::string project_skills_dir(std::string_view manifest_path);

// The inline entry as a skill document: generated front matter, then the body ending in LF.
std::string compose_inline_document(const InlineSkill& skill);

// Merges the layers into one set by name. Throws SkillError: BuiltinMalformed for a built-in
// document that does not read or is filed under another name, Io for a directory that exists
// but cannot be listed.
ResolvedSkills resolve_layers(const SkillLayers& layers);

}  // namespace skills

// The framework's own methodology documents (grep, read_source, list_source, github_issues,
// repo_management) appended to the built-in layer, after what the server put there.
SkillLayers builtin_framework_skills(SkillLayers layers);

// The five documents themselves, in that order.
const std::vector<std::pair<std::string, std::string>>& framework_skill_documents();

}  // namespace tovlex::quillet

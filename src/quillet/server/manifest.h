// The manifest: the YAML file with which an operator configures a server built on the tool
// framework (source roots, extra tools, an embedder, the built-in tools offered, a .env file, a
// workspace, skills, and keys of the host server under `extensions`).
//
// Reading is strict and all-or-nothing: the first unknown key, wrong type or broken rule ends
// it with one ManifestError, and no partial Manifest exists. The key reader does not touch the
// file system; parse_manifest reads the file, and discovery finds it beside a graph file or in
// (or, opted in, just above) a workspace directory.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/server/skill_gate.h"

namespace tovlex::quillet {

using Json = nlohmann::json;
struct YamlValue;

// Shown as "{path}: {message}". `path` is the manifest path as given, or "<manifest>" where the
// error does not come from a file.
class ManifestError : public std::runtime_error {
 public:
  ManifestError(std::string path, std::string message);
  const std::string& path() const { return path_; }
  const std::string& message() const { return message_; }

 private:
  std::string path_;
  std::string message_;
};

struct TrustSettings {
  bool allow_python_tools = false;
  bool allow_embedder = false;
};

struct EmbedderSpec {
  std::string module;
  std::string class_name;  // the manifest's `class`
  Json kwargs = Json::object();
};

enum class TempCleanup : std::uint8_t { Never, OnOverview };

// Which framework-provided tools are offered.
struct BuiltinsSettings {
  bool save_graph = false;
  TempCleanup temp_cleanup = TempCleanup::Never;
  bool github = false;
  bool screen_stargazers = true;
};

struct CypherToolEntry {
  std::string name;
  std::string cypher;  // as written, not trimmed
  std::optional<std::string> description;
  std::optional<Json> parameters;
};

struct PythonToolEntry {
  std::string name;
  std::string python;  // the Python file, as written
  std::string function;
  std::optional<std::string> description;
  std::optional<Json> parameters;
};

// Adjusts one of the host's own tools.
struct BundledToolOverride {
  std::string bundled;
  std::optional<std::string> description;
  bool hidden = false;
  std::optional<std::string> rename;
};

using ToolEntry = std::variant<CypherToolEntry, PythonToolEntry, BundledToolOverride>;

enum class WorkspaceKind : std::uint8_t { Github, Local };

// The validated patterns: one (the key held a string) or a list of one or more.
struct AppliesToPatterns {
  bool is_list = false;
  std::vector<std::string> patterns;
};

struct WorkspaceSpec {
  WorkspaceKind kind = WorkspaceKind::Github;
  std::optional<std::string> root;
  bool watch = false;
  std::optional<AppliesToPatterns> applies_to;
  std::optional<std::string> sandbox_root;
  bool adopt_client_roots = false;
};

struct InlineSkill {
  std::string name;
  std::string description;
  std::string body;
  std::vector<std::string> references_tools;
  std::optional<std::string> delivery;  // "lazy" or "eager"
  std::optional<AppliesWhen> applies_when;
};

struct BundledSkills {};
struct SkillPath {
  std::string path;  // as written; resolved when the skill layers are built
};
using SkillSource = std::variant<BundledSkills, SkillPath, InlineSkill>;

struct UnresolvedRoot {
  std::string declared;
  std::string joined;
  ManifestError error;
};

struct ResolvedRoots {
  std::vector<std::string> resolved;  // canonical absolute directories, in declared order
  std::vector<UnresolvedRoot> unresolved;
};

struct Manifest {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> instructions;
  std::optional<std::string> overview_prefix;
  std::vector<std::string> source_roots;  // as declared
  TrustSettings trust;
  std::vector<ToolEntry> tools;
  std::optional<EmbedderSpec> embedder;
  BuiltinsSettings builtins;
  std::optional<std::string> env_file;
  std::optional<WorkspaceSpec> workspace;
  Json extensions = Json::object();
  std::optional<std::vector<SkillSource>> skills;

  // The declared roots against the manifest's directory; every root is tried.
  ResolvedRoots resolve_source_roots() const;
};

inline constexpr std::string_view kWorkspaceManifestName = "workspace_mcp.yaml";
inline constexpr std::string_view kSiblingManifestSuffix = "_mcp.yaml";

// ---- reading ---------------------------------------------------------------------------

// Reads the top-level mapping of a manifest document. Throws ManifestError.
Manifest read_manifest_keys(const YamlValue& mapping, const std::string& path);

// Fails with "unknown {kind}: [...]. Allowed: [...]" when the mapping has keys outside `allowed`.
void check_unknown_keys(const YamlValue& mapping, const std::vector<std::string>& allowed,
                        std::string_view kind, const std::string& path);

std::optional<std::string> optional_string_key(const YamlValue& mapping, std::string_view key,
                                               const std::string& path);

// Keys become text (numbers and booleans in canonical form); a tagged value becomes
// {"!tag": value}. Failures carry the path "<manifest>".
Json yaml_to_json(const YamlValue& value);

// ^[a-zA-Z_][a-zA-Z0-9_]*$
bool is_identifier(std::string_view text);

BuiltinsSettings parse_builtins(const YamlValue* value, const std::string& path);
Json parse_extensions(const YamlValue* value, const std::string& path);
std::vector<ToolEntry> parse_tools(const YamlValue* value, const std::string& path);
std::optional<WorkspaceSpec> parse_workspace_block(const YamlValue* value, const std::string& path);
std::string validate_applies_to_pattern(std::string_view pattern, const std::string& path);
std::optional<std::vector<SkillSource>> parse_skills_key(const YamlValue* value,
                                                         const std::string& path);

// ---- files and discovery -----------------------------------------------------------------

// Reads, parses and checks a manifest file. Throws ManifestError.
Manifest parse_manifest(const std::string& path);

// Discovery honours a manifest only when the current user controls it: the file belongs to the
// user and is not writable by others, and the directory it lies in (and the one it was found
// through) belongs to the user or to root and is not writable by others unless sticky (as /tmp
// is). A manifest failing that is ignored with a warning.

// "<dir>/<stem>_mcp.yaml" beside a graph file or disk graph directory, when it is a regular file
// the user controls.
std::optional<std::string> sibling_manifest_path(const std::string& graph_path);

// The manifest of a workspace directory: its own "workspace_mcp.yaml", else the parent's when
// that manifest's workspace.applies_to matches the directory's name; either only when the user
// controls it. Never fails: every problem means no manifest, reported through the log.
std::optional<std::string> discover_manifest(const std::string& workspace_dir);

// A path as shown in messages: bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(std::string_view path);

}  // namespace tovlex::quillet

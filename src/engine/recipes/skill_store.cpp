#include "engine/recipes/skill_store.h"

#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/formats/json/json_sink.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/io/file/guarded_write.h"
#include "engine/recipes/store_nodes.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::recipes {

namespace {

constexpr std::string_view kMergeSkill = "MERGE (s:TovlexSkill {name: $name}) SET s += $props";
constexpr std::string_view kDeleteSkill = "MATCH (s:TovlexSkill {name: $name}) DETACH DELETE s";
constexpr std::string_view kPathSafeToken =
    "a single path-safe token (no whitespace, '/', '\\' or ':')";

bool unsafe_in_name(char32_t c) {
  return is_unicode_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' ||
         c == U'\\' || c == U':';
}

std::string element_text(const Value& v) {
  return v.is_string() ? std::string(v.as_str()) : v.to_display_string();
}

std::vector<std::string> tools_property(const DirGraph& graph, std::uint32_t node) {
  std::optional<Value> v = stored_property(graph, node, "references_tools");
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) {
    out.emplace_back(v->as_str());
  } else if (v->is_list()) {
    for (const Value& item : v->as_list()) out.push_back(element_text(item));
  }
  return out;
}

std::optional<std::uint32_t> find_skill_node(const DirGraph& graph, std::string_view name) {
  return find_store_node(graph, kSkillNodeType, {{"name", name}});
}

constexpr std::size_t kMaxSkillNameBytes = 255 - 3;

std::string skill_file_path(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  path += ".md";
  return path;
}

}  // namespace

SkillDelivery SkillDelivery::parse(std::string_view text) {
  if (text == "lazy") return Lazy;
  if (text == "eager") return Eager;
  throw EngineError::invalid_argument("delivery", "'eager' or 'lazy'", std::string(text));
}

void skill_name_validate(std::string_view name) {
  if (blank_text(name)) {
    throw EngineError::invalid_argument("name", "a non-empty skill name", "empty");
  }
  bool safe = name != "." && name != "..";
  std::string_view rest = name;
  while (safe && !rest.empty()) {
    char32_t c = 0;
    const std::size_t n = utf8_decode(rest, c);
    if (n == 0 || unsafe_in_name(c)) safe = false;
    rest.remove_prefix(n == 0 ? rest.size() : n);
  }
  if (!safe) {
    throw EngineError::invalid_argument("name", std::string(kPathSafeToken), std::string(name));
  }
  // A skill is written as "{name}.md", one file name, and file systems hold names of at most
  // 255 bytes: a longer name would stop an export part-way.
  if (name.size() > kMaxSkillNameBytes) {
    throw EngineError::invalid_argument(
        "name",
        fmt::format("at most {} bytes, so that its file `{{name}}.md` fits in a file name",
                    kMaxSkillNameBytes),
        fmt::format("{} bytes", name.size()));
  }
}

void skill_validate(const Skill& skill) {
  skill_name_validate(skill.name);
  if (blank_text(skill.description)) {
    throw EngineError::invalid_argument(
        "description",
        "a non-empty description — it is all an agent sees before asking for the body", "empty");
  }
  if (skill.body.size() > kMaxSkillBodyBytes) {
    throw EngineError::invalid_argument("body", fmt::format("at most {} bytes", kMaxSkillBodyBytes),
                                        std::to_string(skill.body.size()));
  }
}

Skill skill_from_node(const DirGraph& graph, std::uint32_t node, bool include_body) {
  Skill out;
  out.name = text_property(graph, node, "name");
  out.description = text_property(graph, node, "description");
  if (include_body) out.body = text_property(graph, node, "body");
  out.references_tools = tools_property(graph, node);
  const std::string delivery = text_property(graph, node, "delivery");
  out.delivery = delivery == "eager" ? SkillDelivery::Eager : SkillDelivery::Lazy;
  return out;
}

Skill skill_get(const DirGraph& graph, std::string_view name) {
  PinGuard pin = graph.backend.pin_reads();
  if (std::optional<std::uint32_t> node = find_skill_node(graph, name)) {
    return skill_from_node(graph, *node, true);
  }
  throw EngineError::node_not_found(std::string(kSkillNodeType), debug_quote(name));
}

std::vector<Skill> skill_list(const DirGraph& graph) {
  PinGuard pin = graph.backend.pin_reads();
  std::vector<Skill> out;
  for (std::uint32_t node : store_nodes(graph, kSkillNodeType)) {
    out.push_back(skill_from_node(graph, node, false));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return out;
}

bool skill_set(DirGraph& graph, const Skill& skill, bool read_only) {
  skill_validate(skill);
  if (read_only) throw EngineError::invalid_argument(std::string(kSkillReadOnlyText));
  bool existed = false;
  {
    PinGuard pin = graph.backend.pin_reads();
    existed = find_skill_node(graph, skill.name).has_value();
  }
  std::vector<Value> tools;
  for (const std::string& t : skill.references_tools) tools.push_back(Value::string(t));
  std::vector<PropEntry> props;
  props.push_back({"body", Value::string(skill.body)});
  props.push_back({"delivery", Value::string(skill.delivery.text())});
  props.push_back({"description", Value::string(skill.description)});
  props.push_back({"references_tools", Value::list(std::move(tools))});
  ParamMap params;
  params.emplace("name", Value::string(skill.name));
  params.emplace("props", Value::map(PropMap::from_entries(std::move(props))));
  run_store_write(graph, kMergeSkill, params);
  return existed;
}

bool skill_delete(DirGraph& graph, std::string_view name, bool read_only) {
  if (read_only) throw EngineError::invalid_argument(std::string(kSkillReadOnlyText));
  {
    PinGuard pin = graph.backend.pin_reads();
    if (!find_skill_node(graph, name)) return false;
  }
  ParamMap params;
  params.emplace("name", Value::string(name));
  run_store_write(graph, kDeleteSkill, params);
  return true;
}

std::string yaml_quote_string(std::string_view text) {
  // A JSON string literal is a YAML double-quoted scalar with the same content.
  std::string out;
  out.reserve(128);
  append_json_string(out, text);
  return out;
}

std::string skill_render_markdown(const Skill& skill) {
  std::string out;
  out.reserve(skill.body.size() + 256);
  out += "---\n";
  out += "name: " + yaml_quote_string(skill.name) + "\n";
  out += "description: " + yaml_quote_string(skill.description) + "\n";
  out += "references_tools:\n";
  for (const std::string& tool : skill.references_tools) {
    out += "  - " + yaml_quote_string(tool) + "\n";
  }
  out += "delivery: " + yaml_quote_string(skill.delivery.text()) + "\n";
  out += "---\n\n";
  out += skill.body;
  return out;
}

namespace {

// Whether the file at `path` is the note an earlier export wrote for the skill `name`: a front
// matter block whose name line is the one the export writes for that skill.
bool is_exported_note_of(const std::string& path, std::string_view name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (!head.starts_with("---\n")) return false;
  const std::size_t end = head.find("\n---\n", 3);
  if (end == std::string::npos) return false;
  const std::string block = head.substr(3, end - 3 + 1);
  return block.find("\nname: " + yaml_quote_string(name) + "\n") != std::string::npos;
}

// The gateway's guards for a note. A name too long to have a writer's lock file beside it can be
// held by no writer, so no lease is taken for it (there is no room for its lock file either).
graph_file::WriteGuards note_guards(const std::string& path) {
  graph_file::WriteGuards guards;
  guards.kind = graph_file::WriteKind::ExportFile;
  constexpr std::size_t kLongestFileName = 255;
  if (std::filesystem::path(path).filename().string().size() + std::string_view(".lock").size() >
      kLongestFileName)
    guards.lease = graph_file::LeaseRule::Declined;
  return guards;
}

// Refuses, before anything is written, a skill's name where something other than that skill's
// note from an earlier export stands (through a link, the file it names): the gateway names a
// graph file, a disk graph's folder or a file another process holds; any other file there is
// the user's and stays.
void check_note_destination(const std::string& path, std::string_view name) {
  { graph_file::GuardedWrite::begin(path, note_guards(path)); }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && is_exported_note_of(path, name)) return;
  throw EngineError::file_io(
      fmt::format("export_skills: '{}' is not a skill note an earlier export wrote (its front "
                  "matter does not name the skill '{}'), so it is left as it is and nothing was "
                  "exported. Move it away, or export into another folder.",
                  path, name),
      IoKind::InvalidInput);
}

}  // namespace

std::vector<std::string> skills_export(const DirGraph& graph, const std::string& directory) {
  check_path_has_no_nul(directory);
  graph_file::refuse_inside_disk_graph(directory, /*itself=*/true);
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    throw EngineError::file_io(
        fmt::format("creating directory '{}': {}", directory, ec.message()));
  }
  const std::vector<Skill> listed = skill_list(graph);
  // Names come from the graph, where plain Cypher may have stored anything ("../x", "/etc/x"):
  // each becomes a file name, so every one is checked before the first file is written.
  for (const Skill& s : listed) skill_name_validate(s.name);
  for (const Skill& s : listed) check_note_destination(skill_file_path(directory, s.name), s.name);
  std::vector<std::string> written;
  for (const Skill& s : listed) {
    const Skill full = skill_get(graph, s.name);
    const std::string path = skill_file_path(directory, s.name);
    DurableWriteOptions options;
    options.mode = 0666;
    graph_file::GuardedWrite write = graph_file::GuardedWrite::begin(path, note_guards(path));
    DurableFile file = write.open_file(options);
    file.append(skill_render_markdown(full));
    file.commit();
    write.finish();
    written.push_back(s.name);
  }
  return written;
}

}  // namespace tovlex::recipes

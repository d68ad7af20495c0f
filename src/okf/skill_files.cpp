/*
 * Turns front matter text into skill records and stores them in a graph. The import settles its
 * file list first, then reads, parses, validates and stores one file before it opens the next, so
 * a later file's error comes after earlier skills are already in the graph.
 */
#include "okf/skill_files.h"

#include <algorithm>
#include <variant>

#include "engine/datatypes/value.h"
#include "engine/util/error.h"
#include "okf/frontmatter.h"
#include "okf/import_paths.h"

namespace tovlex::okf {

namespace {

// A missing key and an explicit null both give empty text, and a value such as a number gives its
// display form.
std::string frontmatter_text(const FrontmatterMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.is_null()) return {};
  if (it->second.is_string()) return std::string(it->second.as_str());
  return it->second.to_display_string();
}

// A lone string counts as a list of one; a value that is neither string nor list gives no tools.
std::vector<std::string> frontmatter_tools(const FrontmatterMap& map) {
  std::vector<std::string> out;
  auto it = map.find("references_tools");
  if (it == map.end()) return out;
  const Value& v = it->second;
  if (v.is_string()) {
    out.emplace_back(v.as_str());
  } else if (v.is_list()) {
    for (const Value& item : v.as_list()) {
      out.push_back(item.is_string() ? std::string(item.as_str()) : item.to_display_string());
    }
  }
  return out;
}

}  // namespace

recipes::Skill skill_import_file(std::string_view text) {
  auto parsed = parse_frontmatter(text);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    throw EngineError::invalid_argument(std::move(*message));
  }
  const FrontmatterMap& map = std::get<FrontmatterMap>(parsed);
  recipes::Skill skill;
  const std::string delivery = frontmatter_text(map, "delivery");
  skill.name = frontmatter_text(map, "name");
  skill.description = frontmatter_text(map, "description");
  std::string body = split_frontmatter(text).body;
  // For a body that is empty or all line feeds the search gives npos, which the clamp turns into
  // the full size; "\n\nHi" loses two bytes.
  body.erase(0, std::min(body.find_first_not_of('\n'), body.size()));
  skill.body = std::move(body);
  skill.references_tools = frontmatter_tools(map);
  skill.delivery = delivery.empty() ? recipes::SkillDelivery(recipes::SkillDelivery::Lazy)
                                    : recipes::SkillDelivery::parse(delivery);
  recipes::skill_validate(skill);
  return skill;
}

std::vector<std::string> skills_import(DirGraph& graph, const std::string& path, bool read_only) {
  const std::vector<std::string> files =
      import_path_is_directory(path) ? sorted_markdown_files(path) : std::vector{path};
  std::vector<std::string> names;
  for (const std::string& file : files) {
    const std::string text = read_import_file(file);
    recipes::Skill skill;
    // Only parse and validation errors get the file name here; errors from reading or storing pass
    // through unchanged.
    try {
      skill = skill_import_file(text);
    } catch (const EngineError& e) {
      throw EngineError::file_format(file, e.display());
    }
    recipes::skill_set(graph, skill, read_only);
    names.push_back(skill.name);
  }
  return names;
}

}  // namespace tovlex::okf

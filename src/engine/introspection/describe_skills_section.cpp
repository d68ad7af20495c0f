/*
 * Turns the skills and recipes stored in a graph into two XML lists appended to the caller's
 * string, skills first. Descriptions pass through one_line_summary and only then through
 * xml_escape, so the byte limit counts raw text, not entities. The surface picks the fetch hint: a
 * Python call or a command line.
 */
#include "engine/introspection/describe_skills_section.h"

#include <fmt/format.h>

#include "engine/recipes/recipe_store.h"
#include "engine/recipes/skill_store.h"
#include "engine/util/utf8.h"

namespace tovlex::introspection {

using recipes::RecipeRecord;
using recipes::Skill;

namespace {

constexpr std::size_t kSummaryBytes = 160;

}  // namespace

std::string one_line_summary(std::string_view text) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  const std::string_view trimmed = trim_unicode_white_space(flat);
  if (trimmed.empty()) return {};
  // The first full stop that ends the text or is followed by white space ends the sentence.
  std::optional<std::size_t> sentence_end;
  // A full stop inside a token does not end the sentence: "Use v1.2 here. Then stop." passes the
  // stop before the 2 and yields "Use v1.2 here."
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t c = 0;
    // The minimum of one byte keeps the loop moving when the decoder reports a length of zero.
    const std::size_t len = std::max<std::size_t>(1, utf8_decode(trimmed.substr(i), c));
    if (c == U'.') {
      const std::size_t next = i + len;
      if (next == trimmed.size()) {
        sentence_end = next;
        break;
      }
      char32_t after = 0;
      utf8_decode(trimmed.substr(next), after);
      if (is_unicode_white_space(after)) {
        sentence_end = next;
        break;
      }
    }
    i += len;
  }
  if (sentence_end && *sentence_end <= kSummaryBytes)
    return std::string(trimmed.substr(0, *sentence_end));
  if (trimmed.size() <= kSummaryBytes) return std::string(trimmed);
  // The text is longer than 160 bytes here, so index 160 exists. Stepping back over continuation
  // bytes (10xxxxxx) keeps a character whole; the ellipsis comes on top, so the result can pass
  // 160 bytes.
  std::size_t cut = kSummaryBytes;
  while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…", trimmed.substr(0, cut));
}

void describe_skills_section(std::string& out, const DirGraph& graph, DescribeSurface surface) {
  if (surface == DescribeSurface::Mcp) return;
  const bool python = surface == DescribeSurface::Python;
  const std::vector<Skill> skills = recipes::skill_list(graph);
  if (!skills.empty()) {
    const std::string fetch = python ? "get_skill('name')" : "tovlex skill GRAPH name";
    out += fmt::format(
        "  <skills count=\"{}\" hint=\"Methodology this graph carries for working with itself. "
        "Read one with {}.\">\n",
        skills.size(), xml_escape(fetch));
    for (const Skill& s : skills)
      out += fmt::format("    <skill name=\"{}\" description=\"{}\"/>\n", xml_escape(s.name),
                         xml_escape(one_line_summary(s.description)));
    out += "  </skills>\n";
  }
  const std::vector<RecipeRecord> recipes = recipes::recipe_list(graph);
  if (recipes.empty()) return;
  struct Group {
    std::string_view name;
    std::size_t count;
    std::string_view description;
  };
  std::vector<Group> groups;
  // Only neighbouring records are merged, so this relies on recipe_list keeping a collection's
  // records together: A, A, B gives counts 2 and 1. The groups hold views, so the record list must
  // outlive them.
  for (const RecipeRecord& r : recipes) {
    if (!groups.empty() && groups.back().name == r.recipe) ++groups.back().count;
    else groups.push_back({r.recipe, 1, r.recipe_description});
  }
  const std::string_view fetch =
      python ? std::string_view("get_recipe('recipe', 'name')")
             : std::string_view(
                   "tovlex query GRAPH \"MATCH (r:TovlexRecipe) RETURN r.recipe, r.name, r.cypher\"");
  out += fmt::format(
      "  <recipes count=\"{}\" hint=\"Named read-only queries this graph carries for itself. Read "
      "one with {}; an MCP server serves them as run_recipe_query.\">\n",
      groups.size(), xml_escape(fetch));
  for (const Group& g : groups)
    out += fmt::format("    <recipe name=\"{}\" queries=\"{}\" description=\"{}\"/>\n",
                       xml_escape(g.name), g.count, xml_escape(one_line_summary(g.description)));
  out += "  </recipes>\n";
}

}  // namespace tovlex::introspection

/*
 * Imports recipes into a graph from a Markdown file, a directory of them or a JSON catalogue.
 * recipes_import chooses the route from the path, and the Markdown route parses each file into a
 * record held in memory. Records are stored only after the whole set has been read, has shared its
 * group descriptions and has been validated, so a fault found in one file stops the import before
 * the first recipe_set. Most faults in a file's content are rethrown with the name of that file.
 */
#include "okf/recipe_files.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/value_json.h"
#include "engine/recipes/catalog.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"
#include "okf/frontmatter.h"
#include "okf/import_paths.h"

namespace tovlex::okf {

namespace {

using json = nlohmann::json;

// Absent, null and empty values all come back as empty text, so the caller cannot tell them apart
// here. A number such as `name: 42` gives "42".
std::string map_text(const PropMap& map, std::string_view key) {
  const Value* v = map.get(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_str());
  return v->to_display_string();
}

// The contents of every closed ```cypher block of the body, in order.
std::vector<std::string> cypher_blocks(std::string_view body) {
  std::vector<std::string> blocks;
  bool open = false;
  std::vector<std::string_view> content;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(at, end - at);
    // Drops the carriage return of a CRLF ending, so the stored query has plain newlines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_white_space(line);
    const bool fence = trimmed.starts_with("```");
    if (open) {
      // While a block is open, a line that starts with the fence marks closes it, whatever follows
      // them and however far it is indented.
      if (fence) {
        std::string text;
        for (std::size_t i = 0; i < content.size(); ++i) {
          if (i > 0) text += '\n';
          text.append(content[i]);
        }
        // Reached only at a closing fence, so a block still open at the end of the body is not
        // counted. A closed block without lines counts as one empty text.
        blocks.push_back(std::move(text));
        content.clear();
        open = false;
      } else {
        // Keeps the untrimmed line, so indentation inside the query survives.
        content.push_back(line);
      }
    } else if (fence && ascii_iequals(trim_unicode_white_space(trimmed.substr(3)), "cypher")) {
      // The language word is compared without regard to case and must stand alone: "Cypher" opens
      // a block, "cypher x" does not.
      open = true;
    }
    // A newline found lies before body.size(), so equality means the last line was handled.
    if (end == body.size()) break;
    at = end + 1;
  }
  return blocks;
}

// The JSON reader's message with the position of the fault.
std::string json_parse_message(const json::parse_error& e, std::string_view text) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  const std::size_t colon = what.find(": ", what.find("column"));
  // Keeps what follows the position, here "syntax error ..."; a message of another shape is kept
  // whole.
  std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t upto = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
  for (std::size_t i = 0; i < upto; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", reason, line, column + 1);
}

// The extension of the path's last component; none when the name's only '.' leads it.
std::string lowered_extension(const std::string& path) {
  // Looking at the last component alone keeps a dot in a folder name from counting: "v1.2/notes"
  // has no extension, and "a/Recipe.MD" gives "md".
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

}  // namespace

recipes::RecipeRecord recipe_file_import(std::string_view text) {
  const SplitNote split = split_frontmatter(text);
  auto parsed = parse_yaml(split.frontmatter.value_or(std::string()));
  if (auto* message = std::get_if<std::string>(&parsed)) {
    throw EngineError::invalid_argument(std::move(*message));
  }
  const Value& front = std::get<Value>(parsed);
  // Front matter that parses as a list or a single value is refused here as well.
  if (!front.is_map()) {
    throw EngineError::invalid_argument(
        "a recipe file needs a YAML frontmatter block naming `recipe`, `name` and `description`");
  }
  const PropMap& map = *front.as_map();
  recipes::RecipeRecord record;
  record.recipe = map_text(map, "recipe");
  record.name = map_text(map, "name");
  record.description = map_text(map, "description");
  record.recipe_description = map_text(map, "recipe_description");
  const Value* parameters = map.get("parameters");
  // `parameters:` with nothing after it gets the defaults, just as a missing key does.
  record.parameters = (parameters == nullptr || parameters->is_null())
                          ? recipes::default_recipe_parameters()
                          : value_to_json(*parameters);
  const std::vector<std::string> blocks = cypher_blocks(split.body);
  if (blocks.empty()) {
    throw EngineError::invalid_argument(
        "a recipe file's body must hold one ```cypher fenced block; found none");
  }
  if (blocks.size() > 1) {
    throw EngineError::invalid_argument(fmt::format(
        "a recipe file's body must hold exactly one ```cypher fenced block; found {}",
        blocks.size()));
  }
  record.cypher = std::string(trim_unicode_white_space(blocks.front()));
  std::string tool = map_text(map, "tool");
  // An empty `tool:` leaves the field as the record was created instead of storing an empty name.
  if (!tool.empty()) record.tool = std::move(tool);
  return record;
}

std::vector<std::pair<std::string, std::string>> recipe_files_import(DirGraph& graph,
                                                                     const std::string& path,
                                                                     bool read_only) {
  const std::vector<std::string> files =
      import_path_is_directory(path) ? sorted_markdown_files(path) : std::vector{path};
  std::vector<recipes::RecipeRecord> records;
  // Each file adds exactly one record or throws, so records[i] belongs to files[i]; the validation
  // loop below needs this to name the right file.
  for (const std::string& file : files) {
    // Read outside the try block, so a read failure keeps its own error kind and is not reported
    // as a format fault.
    const std::string text = read_import_file(file);
    try {
      records.push_back(recipe_file_import(text));
    } catch (const EngineError& e) {
      throw EngineError::file_format(file, e.display());
    }
  }
  // Needs the full set, because the file that carries a group's description may be sorted after
  // those that inherit it. It also comes before validation, which then sees the completed records.
  const std::vector<std::string> missing = recipes::recipe_descriptions_inherit(graph, records);
  if (!missing.empty()) {
    throw EngineError::invalid_argument(fmt::format(
        "no file in recipe group `{}` declares a `recipe_description`; one of them must carry it "
        "and the rest inherit it",
        missing.front()));
  }
  // A separate pass from the storing, so that an invalid last file does not leave the earlier
  // recipes stored.
  for (std::size_t i = 0; i < records.size(); ++i) {
    try {
      recipes::recipe_validate(records[i]);
    } catch (const EngineError& e) {
      throw EngineError::file_format(files[i], e.display());
    }
  }
  std::vector<std::pair<std::string, std::string>> stored;
  for (const recipes::RecipeRecord& record : records) {
    recipes::recipe_set(graph, record, read_only);
    stored.emplace_back(record.recipe, record.name);
  }
  return stored;
}

std::vector<std::pair<std::string, std::string>> recipes_import(DirGraph& graph,
                                                                const std::string& path,
                                                                bool read_only) {
  // Asked before the extension is looked at, so a directory named "x.json" is listed rather than
  // parsed, and a path that does not exist is reported as not found whatever its extension.
  if (import_path_is_directory(path)) return recipe_files_import(graph, path, read_only);
  const std::string ext = lowered_extension(path);
  if (ext == "md") return recipe_files_import(graph, path, read_only);
  if (ext == "json") {
    const std::string text = read_import_file(path);
    json document;
    try {
      document = json::parse(text);
    } catch (const json::parse_error& e) {
      throw EngineError::file_format(path, json_parse_message(e, text));
    }
    // Outside the try block, which covers JSON syntax alone; errors from the catalogue import pass
    // through unchanged.
    return recipes::import_value(graph, document, read_only);
  }
  throw EngineError::file_format(
      path,
      "recipe import reads a .json catalogue, a .md recipe file, or a directory of them; convert "
      "a YAML catalogue first, or pass the parsed document to import_value");
}

}  // namespace tovlex::okf

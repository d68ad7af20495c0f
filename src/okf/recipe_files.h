// Recipe files and the recipe import: one Markdown file per recipe query (a YAML front matter
// block with the keys, one fenced cypher block in the body), or one JSON catalogue document.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/recipes/recipe_store.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

// The record of one recipe file's text (its group description may still be empty); an
// InvalidArgument error otherwise. The record is not validated yet.
recipes::RecipeRecord recipe_file_import(std::string_view text);

// Imports one recipe file, or every ".md" file of a directory (sorted by path, no recursion).
// Nothing is stored unless every file reads, parses and validates. Gives the keys stored.
std::vector<std::pair<std::string, std::string>> recipe_files_import(DirGraph& graph,
                                                                     const std::string& path,
                                                                     bool read_only);

// Imports a directory of recipe files, a ".md" recipe file or a ".json" catalogue (extension
// compared after ASCII lower-casing). Gives the (recipe, name) keys stored, in order.
std::vector<std::pair<std::string, std::string>> recipes_import(DirGraph& graph,
                                                                const std::string& path,
                                                                bool read_only);

}  // namespace tovlex::okf

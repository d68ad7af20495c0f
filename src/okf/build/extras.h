// What a vault's declaration asks its graph to carry beyond notes and links, installed on the
// freshly built graph: declared indexes, BM25 text indexes, the ontology, the embedding targets,
// and, under obsidian, the skills and recipes of `.tovlex/skills` and `.tovlex/recipes`.
//
// Nothing here fails a build: every problem is a finding of the report and everything that
// succeeds is counted there. The embedding vectors themselves are computed after the build, by
// the callers that hold an embedding model (run_embed_targets).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/algorithms/vector/embedding_generation.h"
#include "okf/build/report.h"
#include "okf/config.h"

namespace tovlex {
class DirGraph;
class EmbeddingModel;
}  // namespace tovlex

namespace tovlex::okf {

struct VaultDeclaration;
struct BuildResult;

// The graph's skill and recipe store as the vault import uses it. Recipes are held first and
// stored together, because a recipe's blank description is completed from the other recipes of
// its set (the held ones first, then those already in the graph) before any is stored.
class VaultRecipeImport {
 public:
  virtual ~VaultRecipeImport() = default;
  // Parses one skill file's text and stores the skill; the reason it was skipped, or none.
  virtual std::optional<std::string> import_skill(DirGraph& graph, const std::string& text) = 0;
  // Parses one recipe file's text and holds the recipe; the reason it was refused, or none.
  virtual std::optional<std::string> hold_recipe(const std::string& text) = 0;
  // Completes the held recipes' blank descriptions, then stores each in the order held: one
  // entry per held recipe, the reason it was not stored or none.
  virtual std::vector<std::optional<std::string>> store_recipes(DirGraph& graph) = 0;
};

// The importer a build uses: the graph's own skill and recipe store.
std::unique_ptr<VaultRecipeImport> default_recipe_import();

// Installs the declaration's indexes, text indexes, ontology and embedding targets (when there
// is a declaration) and, under obsidian, imports the skills and recipes through `importer`. The graph must be writable and held by nobody else.
void install_vault_extras(const std::string& root, VaultDialect dialect,
                          const VaultDeclaration* declaration, DirGraph& graph,
                          VaultReport& report, VaultRecipeImport* importer);

// Embeds the text property of each of the report's embedding targets with the model; without
// one, a report that lists targets gets a warning. Failures are warnings; the next target is
// tried. The model object decides how it is called (the Python adapter takes the interpreter
// lock for each call itself).
void run_embed_targets(BuildResult& result, const std::shared_ptr<EmbeddingModel>& embedder,
                       const EmbedOptions& options);

}  // namespace tovlex::okf

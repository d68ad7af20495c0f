/*
 * Adds to a graph what the vault declares beyond its notes: indexes, text indexes, an ontology,
 * skills, recipes and embeddings. The install step looks labels up in the graph, so the nodes must
 * be loaded before it runs. It also lists the embedding targets in the report, and the embedding
 * run later works from that list, so the two must run in this order. Reported problems become
 * warnings or errors in the shared report, and the remaining steps go on.
 */
#include "okf/build/extras.h"

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_type_known.h"
#include "engine/graph/schema/ontology_install.h"
#include "engine/graph/text_index/text_index_graph.h"
#include "engine/mutation/index_operations.h"
#include "engine/recipes/catalog.h"
#include "engine/recipes/recipe_store.h"
#include "engine/recipes/skill_store.h"
#include "engine/util/error.h"
#include "okf/build.h"
#include "okf/declaration.h"
#include "okf/frontmatter.h"
#include "okf/recipe_files.h"
#include "okf/recipe_skip.h"
#include "okf/skill_files.h"
#include "okf/vault_files.h"
#include "okf/walk.h"

namespace tovlex::okf {

namespace {

// The last path segment, for messages: `/v/.tovlex/skills/a.md` gives `a.md`, and a path without a
// slash comes back whole.
std::string file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return lossy_utf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The file's text, or the reason it is not read: outside the vault, or unreadable.
std::variant<std::string, std::string> read_config_file(const std::string& root,
                                                         const std::string& path) {
  // Both alternatives are std::string, so the index alone tells text (0) from reason (1), and
  // building the variant by type would not compile. The check comes before the read, so a path
  // reported as outside is not opened.
  if (auto outside = outside_vault(root, path)) return std::variant<std::string, std::string>{
      std::in_place_index<1>, *outside};
  auto text = read_utf8_file(path);
  if (auto* failure = std::get_if<Failure>(&text)) {
    return std::variant<std::string, std::string>{std::in_place_index<1>, failure->message};
  }
  return std::variant<std::string, std::string>{std::in_place_index<0>,
                                                std::move(std::get<std::string>(text))};
}

void install_indexes(const VaultDeclaration& d, DirGraph& graph, VaultReport& report) {
  for (const auto& [label, list] : d.indexes) {
    if (!node_type_known(graph, label)) {
      report.warnings.push_back(fmt::format(
          "`vault.yaml` declares indexes on `{}`, but no note carries that label", label));
      // Leaves the whole label, so a label with three declared indexes gives one warning here, not
      // three.
      continue;
    }
    for (const IndexDeclaration& decl : list) {
      std::uint64_t indexed = 0;
      switch (decl.kind) {
        case IndexDeclaration::Kind::Equality:
          try {
            // Equality and range indexes use the first declared property alone, so the list must
            // hold at least one; a composite index takes the whole list.
            indexed = create_property_index(graph, label, decl.properties[0]).count;
          } catch (const std::exception& e) {
            report.warnings.push_back(fmt::format("`vault.yaml` index {} was not installed: {}",
                                                  decl.display(label), e.what()));
            // Inside the switch this continues the loop over declarations, so a refused index is
            // neither counted nor reported a second time as empty.
            continue;
          }
          break;
        case IndexDeclaration::Kind::Range:
          indexed = create_range_index(graph, label, decl.properties[0]);
          break;
        case IndexDeclaration::Kind::Composite:
          indexed = create_composite_index(graph, label, decl.properties);
          break;
      }
      ++report.indexes_declared;
      // An index that covers nothing stays installed and counted. Three equality declarations, one
      // refused and one empty, give a count of 2 and two warnings.
      if (indexed == 0) {
        report.warnings.push_back(fmt::format(
            "`vault.yaml` index {} indexed no value — no note of label `{}` carries that "
            "property yet",
            decl.display(label), label));
      }
    }
  }
}

void install_text_indexes(const VaultDeclaration& d, DirGraph& graph, VaultReport& report) {
  for (const auto& [label, properties] : d.text_indexes) {
    for (const std::string& property : properties) {
      TextIndexBuildOutcome outcome = build_node_text_index(graph, label, property, std::nullopt);
      // An empty failure text is the sign of success; a failed property does not stop the ones
      // after it.
      if (!outcome.failure.empty()) {
        report.warnings.push_back(fmt::format("`vault.yaml` text index `{}.{}` was not built: {}",
                                              label, property, outcome.failure));
      } else {
        ++report.text_indexes_built;
      }
    }
  }
}

void install_ontology(const VaultDeclaration& d, DirGraph& graph, VaultReport& report) {
  if (!d.ontology) return;
  auto installed = ontology::install_declaration(graph, *d.ontology);
  // A refusal is recorded as an error, unlike the index problems, which are warnings. Notices come
  // with a successful install.
  if (auto* refused = std::get_if<std::string>(&installed)) {
    report.errors.push_back(fmt::format("`vault.yaml` ontology was not installed: {}", *refused));
    return;
  }
  for (const std::string& notice : std::get<std::vector<std::string>>(installed)) {
    report.warnings.push_back(fmt::format("`vault.yaml` ontology: {}", notice));
  }
}

// Computes no vectors. A target whose label is unknown gets a warning but stays in the list, so
// the embedding run still tries it.
void list_embed_targets(const VaultDeclaration& d, const DirGraph& graph, VaultReport& report) {
  report.embed_targets.assign(d.embed.begin(), d.embed.end());
  for (const auto& [label, property] : report.embed_targets) {
    if (!node_type_known(graph, label)) {
      report.warnings.push_back(fmt::format(
          "`vault.yaml` declares `embed: {}.{}`, but no note carries the label `{}`", label,
          property, label));
    }
  }
}

// Each skill is stored as soon as its file is read, so a bad file costs its own import and leaves
// the others alone.
void import_skills(const std::string& root, DirGraph& graph, VaultReport& report,
                   VaultRecipeImport& importer) {
  for (const std::string& path : vault_md_files(root + "/.tovlex/skills")) {
    auto text = read_config_file(root, path);
    std::optional<std::string> reason;
    if (text.index() == 1) {
      reason = std::get<1>(text);
    } else {
      reason = importer.import_skill(graph, std::get<0>(text));
    }
    if (reason) {
      report.warnings.push_back(
          fmt::format("`.tovlex/skills/{}` was skipped: {}", file_name(path), *reason));
    } else {
      ++report.skills_imported;
    }
  }
}

// Works in two passes: every readable file is first parsed and held, then the held recipes are
// stored as one batch, because descriptions are inherited across the batch before the first store.
void import_recipes(const std::string& root, DirGraph& graph, VaultReport& report,
                    VaultRecipeImport& importer) {
  std::vector<std::string> held;  // the files of the held recipes, in file order
  for (const std::string& path : vault_md_files(root + "/.tovlex/recipes")) {
    auto text = read_config_file(root, path);
    std::optional<std::string> reason =
        text.index() == 1 ? std::optional<std::string>(std::get<1>(text))
                          : importer.hold_recipe(std::get<0>(text));
    if (reason) {
      report.warnings.push_back(skip_recipe_file(path, *reason));
    } else {
      held.push_back(path);
    }
  }
  if (held.empty()) return;
  std::vector<std::optional<std::string>> stored = importer.store_recipes(graph);
  // Results match files by position. If `b` of `a`, `b`, `c` was refused while holding, `held` is
  // `a`, `c`, and `stored[1]` speaks for `c`.
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i < stored.size() && stored[i]) {
      report.warnings.push_back(skip_recipe_file(held[i], *stored[i]));
    } else {
      ++report.recipes_imported;
    }
  }
}

// A dimension mismatch is worded from its two numbers, such as 768-d against 384-d; other kinds
// carry their own message.
std::string generation_failure_text(const GenerationFailure& f) {
  if (f.kind == GenerationFailure::Kind::Dimension) {
    return fmt::format("the model produces {}-d vectors but the existing store is {}-d",
                       f.model_dimension, f.store_dimension);
  }
  return f.message;
}

}  // namespace

namespace {

// The graph's skill and recipe store behind the vault import. Failures are EngineErrors whose
// display text becomes the reason a file was skipped.
class StoreImport final : public VaultRecipeImport {
 public:
  std::optional<std::string> import_skill(DirGraph& graph, const std::string& text) override {
    try {
      recipes::skill_set(graph, skill_import_file(text), /*read_only=*/false);
      return std::nullopt;
    } catch (const EngineError& e) {
      return std::string(e.what());
    }
  }
  std::optional<std::string> hold_recipe(const std::string& text) override {
    try {
      // Parsing may throw before the push, so a refused file leaves no record behind and the held
      // records stay in step with the caller's list of files.
      held_.push_back(recipe_file_import(text));
      return std::nullopt;
    } catch (const EngineError& e) {
      return std::string(e.what());
    }
  }
  std::vector<std::optional<std::string>> store_recipes(DirGraph& graph) override {
    // Must see the whole batch before the loop stores any of it.
    recipes::recipe_descriptions_inherit(graph, held_);
    std::vector<std::optional<std::string>> out;
    out.reserve(held_.size());
    for (const recipes::RecipeRecord& record : held_) {
      try {
        recipes::recipe_set(graph, record, /*read_only=*/false);
        // An empty entry means stored. Success and refusal both add one entry, which keeps the
        // result aligned with the held records.
        out.emplace_back();
      } catch (const EngineError& e) {
        out.emplace_back(e.what());
      }
    }
    // Without this, a later batch would store these records again and its results would no longer
    // line up with its files.
    held_.clear();
    return out;
  }

 private:
  // Parsed recipes waiting for the store, in the order they were held.
  std::vector<recipes::RecipeRecord> held_;
};

}  // namespace

std::unique_ptr<VaultRecipeImport> default_recipe_import() {
  return std::make_unique<StoreImport>();
}

void install_vault_extras(const std::string& root, VaultDialect dialect,
                          const VaultDeclaration* declaration, DirGraph& graph,
                          VaultReport& report, VaultRecipeImport* importer) {
  if (declaration != nullptr) {
    install_indexes(*declaration, graph, report);
    install_text_indexes(*declaration, graph, report);
    install_ontology(*declaration, graph, report);
    list_embed_targets(*declaration, graph, report);
  }
  // The declaration's steps above apply to any dialect; the skill and recipe folders are read for
  // the Obsidian dialect alone, and only when an importer is given.
  if (dialect != VaultDialect::Obsidian || importer == nullptr) return;
  import_skills(root, graph, report, *importer);
  import_recipes(root, graph, report, *importer);
}

void run_embed_targets(BuildResult& result, const std::shared_ptr<EmbeddingModel>& embedder,
                       const EmbedOptions& options) {
  VaultReport& report = result.report;
  // A missing embedder is worth a warning only if targets were declared.
  if (!embedder) {
    if (!report.embed_targets.empty()) {
      report.warnings.push_back(fmt::format(
          "`.tovlex/vault.yaml` declares {} embed target(s) but no embedder was given — no "
          "vectors were computed",
          report.embed_targets.size()));
    }
    return;
  }
  if (report.embed_targets.empty()) return;
  // Asked for after the early returns, so a result without work keeps its graph handle as it was.
  DirGraph& graph = DirGraph::make_writable(result.graph);
  for (const auto& [label, property] : report.embed_targets) {
    auto outcome = generate_node_embeddings(graph, label, property, EmbedMode::Changed, *embedder,
                                            options, std::nullopt);
    // Starts as a run with zero vectors and no error. A failure sets the error, leaves the zero
    // and lets the next target run, so every target attempted here gets an entry.
    EmbedTargetRun run{label, property, 0, std::nullopt};
    if (auto* failed = std::get_if<GenerationFailure>(&outcome)) {
      run.error = generation_failure_text(*failed);
      report.warnings.push_back(
          fmt::format("embed target `{}.{}` failed: {}", label, property, *run.error));
    } else {
      run.embedded = std::get<NodeEmbedOutcome>(outcome).embedded;
    }
    result.embed_runs.push_back(std::move(run));
  }
}

}  // namespace tovlex::okf

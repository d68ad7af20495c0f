/*
 * Gathers skill documents from the built-in set, the host program's producer skills, the served
 * graph and the manifest, resolves them into one set, registers that set on the server and renders
 * a text catalogue of it. skills_registry_build does this once at start-up and, in the modes that
 * can rebuild, leaves its inputs and a reloader in SkillCells. rebuild_skill_layer later runs the
 * same assembly from those inputs, so it does nothing until a start-up build has filled the layer.
 * Both paths go through assemble_skill_layers and then replace the shared catalogue, which has its
 * own mutex apart from the layer's.
 */
#include "mcp_server/skills.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_type_known.h"
#include "engine/recipes/skill_store.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"
#include "quillet/server/mcp_server.h"
#include "quillet/server/peer.h"

namespace tovlex::mcp_server {

namespace {

constexpr std::string_view kSkillsTarget = "tovlex_mcp_server::skills";
constexpr std::string_view kProducerLabel = "producer";
constexpr std::string_view kGraphLabel = "graph";

using quillet::log::Level;

// The kind is checked as well as the text, so a layer of another kind whose text happens to be
// "graph" does not match.
bool skill_layer_is(const quillet::SkillLayer& layer, std::string_view label) {
  return layer.kind == quillet::SkillLayer::Kind::Owned && layer.text == label;
}

recipes::Skill as_recipe_skill(const quillet::InlineSkill& s) {
  recipes::Skill out;
  out.name = s.name;
  out.description = s.description;
  out.body = s.body;
  out.references_tools = s.references_tools;
  // Only the exact text "eager" selects eager delivery; an absent value or any other spelling
  // falls back to lazy.
  out.delivery = s.delivery && *s.delivery == "eager" ? recipes::SkillDelivery::Eager : recipes::SkillDelivery::Lazy;
  return out;
}

// Whether the manifest text declares `skills:` at the top level: a line that starts with
// "skills", optional white space and ':'.
bool declares_skills(const std::string& manifest_path) {
  std::ifstream in(manifest_path, std::ios::binary);
  // A manifest that cannot be opened counts as not declaring skills, which sends
  // assemble_skill_layers down its own-layers branch.
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The match starts at column zero, so an indented `skills:` nested under another key and a
    // commented-out one are both passed over.
    if (!line.starts_with("skills")) continue;
    // 6 is the length of "skills". "skills : x" passes because the blank is skipped, while
    // "skills_dir:" stops at '_' and is refused.
    std::size_t i = 6;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == ':') return true;
  }
  return false;
}

// A fixed ASCII set: the bytes of multi-byte UTF-8 characters never match, so trimming cannot
// split one.
bool skill_text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reduces a description to one line: its first sentence if that fits in 160 bytes, else the whole
// text if that fits, else a cut text with an ellipsis.
std::string catalogue_summary(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  std::size_t b = 0, e = text.size();
  while (b < e && skill_text_space(text[b])) ++b;
  while (e > b && skill_text_space(text[e - 1])) --e;
  text = text.substr(b, e - b);
  if (text.empty()) return text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '.') continue;
    // A full stop ends the sentence only before white space or at the end of the text, so the one
    // inside "v1.2" is passed over.
    if (i + 1 == text.size() || skill_text_space(text[i + 1])) {
      // i + 1 is the length with the full stop included: one at index 159 gives exactly 160 bytes
      // and is kept. A later one is too long, and since any further stop would be longer still,
      // the search ends.
      if (i + 1 <= 160) return text.substr(0, i + 1);
      break;
    }
  }
  if (text.size() <= 160) return text;
  // Steps back while the first dropped byte is a UTF-8 continuation byte, so no character is
  // halved. With a three-byte character at 158 to 160, cut goes from 160 to 158 and the whole
  // character is dropped.
  std::size_t cut = 160;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  while (!text.empty() && skill_text_space(text.back())) text.pop_back();
  // The ellipsis is three bytes and is added after the cut, so the result can reach 163 bytes.
  return text + "\xE2\x80\xA6";
}

// Passing nullopt clears the catalogue, which is what an empty skill set renders to.
void store_catalogue(SkillCells& cells, std::optional<std::string> text) {
  std::unique_lock lock(cells.catalogue_mutex);
  cells.catalogue = std::move(text);
}

}  // namespace

// ---- built-in entries ---------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> builtin_skill_entries(const SkillBuildInputs& inputs) {
  const auto& files = builtin_skill_files();
  auto add = [&](std::vector<std::pair<std::string, std::string>>& out, std::string_view name) {
    // A name with no matching file adds nothing and raises no error, so a renamed skill file drops
    // out silently unless the name lists below follow it.
    for (const auto& f : files)
      if (f.first == name) out.push_back(f);
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"cypher_query", "graph_overview", "save_graph", "fetch_images"}) add(out, name);
  if (inputs.mode == ServeMode::Kind::Vault) add(out, "vault_authoring");
  if (inputs.graph.serves_code_graph()) {
    for (const char* name : {"read_code_source", "explore", "code_graph_analysis", "code_graph_views"}) add(out, name);
  }
  if (inputs.has_recipe_catalog) add(out, "recipe_queries");
  return out;
}

// ---- gate -------------------------------------------------------------------------------------

std::optional<bool> ServedGraphGate::graph_has_node_type(const std::vector<std::string>& node_types) const {
  // An empty type list yields false. Both gate answers are always definite; neither method returns
  // nullopt.
  return std::any_of(node_types.begin(), node_types.end(),
                     [&](const std::string& t) { return graph_.active_graph_knows(t); });
}

std::optional<bool> ServedGraphGate::graph_has_property(const std::string& node_type,
                                                        const std::string& prop_name) const {
  // Stays false when there is no reader, no active graph or an unknown node type; the type is
  // checked before its property keys are asked for.
  bool has = false;
  if (!graph_.read_active_graph) return false;
  graph_.read_active_graph([&](const DirGraph* graph) {
    if (graph == nullptr || !node_type_known(*graph, node_type)) return;
    const std::vector<std::string> keys = graph->property_keys_of_type(node_type);
    has = std::find(keys.begin(), keys.end(), prop_name) != keys.end();
  });
  return has;
}

// ---- assembly ---------------------------------------------------------------------------------

AssembledSkills assemble_skill_layers(const SkillBuildInputs& inputs) {
  AssembledSkills out;
  quillet::SkillLayers layers;
  layers.builtin = builtin_skill_entries(inputs);
  layers = quillet::builtin_framework_skills(std::move(layers));

  quillet::OwnedLayer producer{quillet::SkillLayer::owned(std::string(kProducerLabel)), {}};
  for (const quillet::InlineSkill& s : inputs.producer_skills)
    producer.documents.emplace_back(s.name, quillet::skills::compose_inline_document(s));
  layers.owned.push_back(std::move(producer));

  quillet::OwnedLayer graph_layer{quillet::SkillLayer::owned(std::string(kGraphLabel)), {}};
  const ServeMode::Kind mode = inputs.mode;
  // In the other modes the graph layer is still added below, but without documents.
  if ((mode == ServeMode::Kind::SingleGraph || mode == ServeMode::Kind::Watch || mode == ServeMode::Kind::Vault) &&
      inputs.graph.read_active_graph) {
    // Skills are copied out inside the callback, so the graph pointer is not used after it returns
    // and the validation and rendering below run outside it.
    std::vector<recipes::Skill> stored;
    inputs.graph.read_active_graph([&](const DirGraph* graph) {
      if (graph == nullptr) return;
      std::vector<recipes::Skill> listed;
      try {
        listed = recipes::skill_list(*graph);
      } catch (const std::exception&) {
        return;  // a listing that fails means no graph skills
      }
      for (const recipes::Skill& s : listed) {
        try {
          stored.push_back(recipes::skill_get(*graph, s.name));
        } catch (const std::exception&) {
          // A skill that cannot be read is left out.
        }
      }
    });
    for (const recipes::Skill& s : stored) {
      try {
        recipes::skill_validate(s);
        std::string text = recipes::skill_render_markdown(s);
        // The rendered text is parsed back only as a test. A skill that fails any of these steps
        // is skipped by itself, before its text can reach resolve_layers with the others.
        quillet::skills::parse_skill_file(text, "<graph>");
        graph_layer.documents.emplace_back(s.name, std::move(text));
      } catch (const std::exception& e) {
        quillet::log::event(Level::Warn, kSkillsTarget, "graph-carried skill skipped",
                            {{"skill", s.name}, {"error", e.what()}});
        out.skipped.push_back({s.name, e.what()});
      }
    }
  }
  // Counted before the move empties the layer. It is the number offered by the graph; fewer may
  // remain after resolving.
  out.graph_skills = graph_layer.documents.size();
  layers.owned.push_back(std::move(graph_layer));
  layers.gate_context = std::make_shared<ServedGraphGate>(inputs.graph);

  // A manifest path alone is not enough: without a `skills:` line, manifest_skills is ignored and
  // no project directory is added.
  if (inputs.manifest_path && declares_skills(*inputs.manifest_path)) {
    layers = std::move(layers).with_project_dir(*inputs.manifest_path);
    layers = std::move(layers).with_manifest_skills(inputs.manifest_skills, *inputs.manifest_path);
  } else {
    // The server's own layers only.
    const std::vector<quillet::SkillSource> own = {quillet::BundledSkills{}};
    layers = std::move(layers).with_manifest_skills(own, "./.");
  }
  out.resolved = quillet::skills::resolve_layers(layers);
  // The graph entries are taken out and put back with the reason joined to the name, so skill "a"
  // with reason "bad" becomes "a: bad". The clear gives the moved-from vector a known empty state
  // before it is refilled.
  std::vector<SkippedSkillEntry> graph_skipped = std::move(out.skipped);
  out.skipped.clear();
  for (auto& e : graph_skipped) out.skipped.push_back({fmt::format("{}: {}", e.entry, e.reason), e.reason});
  for (const quillet::SkippedSkill& s : out.resolved.skipped) out.skipped.push_back({s.path, s.reason});
  return out;
}

void log_skill_skipped(const std::vector<SkippedSkillEntry>& skipped) {
  for (const SkippedSkillEntry& s : skipped)
    quillet::log::event(Level::Warn, kSkillsTarget, "skill entry skipped", {{"entry", s.entry}, {"reason", s.reason}});
}

std::optional<std::string> render_skills_catalogue(const std::vector<quillet::SkillAdvertisement>& skills) {
  // No skills gives nullopt rather than an empty <skills> element.
  if (skills.empty()) return std::nullopt;
  std::string out = fmt::format("<skills count=\"{}\" get-via=\"skill(name)\">\n", skills.size());
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (i > 0) out += '\n';
    const quillet::SkillAdvertisement& s = skills[i];
    // A lazy skill "explore" described as "Finds code. Use it first." becomes "explore [lazy] —
    // Finds code."
    out += fmt::format("{} [{}] \xE2\x80\x94 {}", s.name, s.delivery == quillet::Delivery::Eager ? "eager" : "lazy",
                       catalogue_summary(s.description));
  }
  out += "\n</skills>";
  return out;
}

void notify_tools_list_changed(const std::shared_ptr<quillet::Peer>& peer) {
  for (const char* method : {"notifications/tools/list_changed", "notifications/prompts/list_changed"}) {
    // A null peer is treated like a failed send. The first failure ends the loop, so at most one
    // warning is logged and the second notification is not tried.
    if (peer == nullptr || !peer->notify(method)) {
      quillet::log::event(Level::Warn, kSkillsTarget, "tools/list_changed notification failed",
                          {{"error", fmt::format("{} could not be sent: the client connection is gone", method)}});
      return;
    }
  }
}

std::optional<std::string> SkillCells::catalogue_text() {
  // The text is returned as a copy made under the lock, so a rebuild may replace the catalogue
  // while the caller still uses its own.
  std::shared_lock lock(catalogue_mutex);
  return catalogue;
}

// ---- start-up build ---------------------------------------------------------------------------

SkillRegistrySummary skills_registry_build(const std::shared_ptr<quillet::McpServer>& server,
                                           SkillBuildInputs inputs, const std::shared_ptr<SkillCells>& cells) {
  SkillRegistrySummary summary;
  // Returning here also leaves the layer unset, so later rebuilds do nothing for the whole
  // session.
  if (!inputs.manifest_path && inputs.producer_skills.empty() && inputs.mode != ServeMode::Kind::Vault)
    return summary;

  for (const quillet::InlineSkill& s : inputs.producer_skills) {
    try {
      const recipes::Skill skill = as_recipe_skill(s);
      recipes::skill_validate(skill);
      quillet::skills::parse_skill_file(recipes::skill_render_markdown(skill), "<producer>");
    } catch (const std::exception& e) {
      // An invalid producer skill throws out of the build, whereas an invalid graph skill is
      // merely skipped.
      throw quillet::Error(fmt::format("producer skill {} (ServerExtensions::with_skills) is invalid: {}", s.name, e.what()));
    }
    summary.producer_offered += 1;
    summary.producer_body_bytes += s.body.size();
  }

  AssembledSkills assembled;
  try {
    assembled = assemble_skill_layers(inputs);
  } catch (const quillet::SkillError& e) {
    // A missing path is the one SkillError that is rethrown as an error; the others only turn
    // skills off for the session.
    if (e.kind() == quillet::SkillError::Kind::MissingPath) {
      throw quillet::Error(fmt::format(
          "{}. Declared by `skills:` in {}. Create the directory, or drop the entry \xE2\x80\x94 a skills path "
          "that is not there disables every skill in the session, bundled ones included.",
          e.what(), inputs.manifest_path.value_or("<no manifest>")));
    }
    quillet::log::event(Level::Warn, kSkillsTarget, "skills registry build failed; skills disabled for this session",
                        {{"error", e.what()}});
    // A fresh summary is returned, so the producer counts gathered above are reported as zero too.
    return SkillRegistrySummary{};
  }
  log_skill_skipped(assembled.skipped);

  std::size_t total = 0;
  for (const auto& [name, skill] : assembled.resolved.skills) total += skill.body.size();
  // A total equal to the budget passes without a warning.
  if (total > kSkillSessionBudget) {
    quillet::log::event(
        Level::Warn, kSkillsTarget,
        "skill bodies exceed the session budget: nothing is dropped and nothing is truncated \xE2\x80\x94 every "
        "skill is still served, and the overrun is context every client pays for on every tools/list. Trim a "
        "skill, or narrow an `applies_when:` gate, to get under it",
        {{"total", std::to_string(total)},
         {"budget", std::to_string(kSkillSessionBudget)},
         {"overrun", std::to_string(total - kSkillSessionBudget)}});
  }

  const std::vector<quillet::SkillAdvertisement> registered = quillet::register_skills(*server, assembled.resolved);
  // Counts what was really registered, so a producer skill that lost its name to another layer is
  // in producer_offered but not in producer_skills.
  for (const quillet::SkillAdvertisement& a : registered) {
    if (skill_layer_is(a.layer, kGraphLabel)) summary.graph_skills += 1;
    if (skill_layer_is(a.layer, kProducerLabel)) summary.producer_skills += 1;
  }
  store_catalogue(*cells, render_skills_catalogue(registered));
  if (summary.producer_offered > 0 && summary.producer_skills == 0) {
    quillet::log::event(Level::Info, kSkillsTarget,
                        "producer skills served none \xE2\x80\x94 the manifest's `skills:` declaration excludes the "
                        "binary's own layers (`skills: false`, or a list without `true`), or a graph or operator "
                        "layer took every name",
                        {{"offered", std::to_string(summary.producer_offered)}});
  }
  if (inputs.mode != ServeMode::Kind::SourceRoot && inputs.mode != ServeMode::Kind::Default) {
    std::unique_lock lock(cells->layer_mutex);
    // inputs is moved from here, so nothing after this line may read it.
    cells->layer.emplace(SkillLayerInputs{std::move(inputs), quillet::SkillReloader(server)});
  }
  return summary;
}

// ---- rebuild ----------------------------------------------------------------------------------

void rebuild_skill_layer(const std::shared_ptr<SkillCells>& cells) {
  if (cells == nullptr) return;
  // Held until the function returns, so the layer cannot be replaced while its inputs and reloader
  // are in use. store_catalogue takes catalogue_mutex inside this lock; code holding
  // catalogue_mutex must therefore not wait for layer_mutex.
  std::shared_lock layer_lock(cells->layer_mutex);
  if (!cells->layer) return;
  AssembledSkills assembled;
  try {
    assembled = assemble_skill_layers(cells->layer->inputs);
  } catch (const std::exception& e) {
    quillet::log::event(Level::Warn, kSkillsTarget, "skill layer not rebuilt after the graph change",
                        {{"error", e.what()}});
    // The catalogue stays as it was, still describing the skills registered before.
    return;
  }
  log_skill_skipped(assembled.skipped);
  const quillet::SkillPassResult pass = cells->layer->reloader.reinject_skills(assembled.resolved);
  if (!pass.ok()) {
    quillet::log::event(Level::Warn, kSkillsTarget, *pass.failure);
    return;
  }
  // Stored only after the reload succeeded, and rendered from what it advertised, so the catalogue
  // does not list skills from a failed pass.
  store_catalogue(*cells, render_skills_catalogue(pass.advertised));
  quillet::log::event(Level::Info, kSkillsTarget, "skill layer rebuilt after the graph change",
                      {{"skills", std::to_string(pass.advertised.size())},
                       {"graph_skills", std::to_string(assembled.graph_skills)}});
  // From here on only the notification is at stake; the rebuilt skills and catalogue stand even if
  // no client can be told.
  std::shared_ptr<quillet::Peer> peer = cells->client_peer ? cells->client_peer() : nullptr;
  if (peer == nullptr) {
    quillet::log::event(Level::Warn, kSkillsTarget, "skills rebuilt before the client connected; tools/list_changed not sent");
    return;
  }
  if (!cells->spawn) {
    quillet::log::event(Level::Warn, kSkillsTarget, "no async runtime in reach; tools/list_changed not sent");
    return;
  }
  // The task holds its own reference to the peer, so the peer stays alive even if the task runs
  // after this function has returned.
  cells->spawn([peer] { notify_tools_list_changed(peer); });
}

// The returned hook shares ownership of the cells and can outlive the caller's pointer; built from
// a null pointer, it does nothing when called.
std::function<void()> skill_rebuild_hook(std::shared_ptr<SkillCells> cells) {
  return [cells = std::move(cells)] { rebuild_skill_layer(cells); };
}

}  // namespace tovlex::mcp_server

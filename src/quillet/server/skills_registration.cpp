/*
 * Gates a resolved skill set and rebuilds what a server shows of it: prompts, the loader tool and
 * blocks in tool descriptions. A pass copies the registry under a shared lock, gates and collects
 * without a lock, then builds new tables under the exclusive lock and swaps them in. Between
 * passes, loader calls mark a body as loaded for their session, and the hint lookup compares those
 * marks with the lazy skills recorded for a tool. The marker comment ties passes together: the
 * next pass finds old blocks by it and cuts them before adding new ones.
 */
#include "quillet/server/skills_registration.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/datatypes/hashing.h"
#include "engine/util/utf8.h"
#include "quillet/server/builtin_tools.h"
#include "quillet/server/logging.h"
#include "quillet/server/tool_args.h"
#include "quillet/server/tool_catalogue.h"
#include "quillet/server/yaml_value.h"

namespace tovlex::quillet {
namespace {

// Names, descriptions and bodies are trimmed of white space as Unicode defines it.
std::string_view trim(std::string_view s) { return trim_unicode_white_space(s); }
std::string_view trim_start(std::string_view s) { return trim_unicode_white_space_left(s); }

void server_log(log::Level level, std::string_view message, std::initializer_list<log::Field> fields = {}) {
  log::event(level, log::kServerTarget, message, fields);
}

std::string refusal_text() {
  constexpr std::string_view kEntry = "reinject_skills";
  return fmt::format(
      "{0} was called from inside a result-postprocess hook or a skill-resolution pass, and is refused there. "
      "Neither has a peer to send notifications/tools/list_changed through, so the rebuilt surface would be "
      "invisible to every connected client; a rebuild nested inside the resolution pass is additionally "
      "overwritten by the pass containing it. Return first, then drive {0} from the tool handler and notify "
      "the peer.",
      kEntry);
}

// Keeps "no answer" apart from "no". Both block the skill, but the outcome's conditions still show
// which of the two it was.
ConditionResult from_answer(const std::optional<bool>& answer) {
  if (!answer) return ConditionResult::Undecidable;
  return *answer ? ConditionResult::Holds : ConditionResult::DoesNotHold;
}

}  // namespace

// ---- gates ----------------------------------------------------------------------------------

GateOutcome evaluate_applies_when(const std::optional<AppliesWhen>& applies_when, const SkillGateContext* context,
                                  const std::set<std::string, std::less<>>& listed_tools, const Json& extensions) {
  GateOutcome out;
  // No predicates means an empty condition list and the default `passes = true`, so an ungated
  // skill goes through.
  if (!applies_when) return out;
  const AppliesWhen& w = *applies_when;
  if (w.graph_has_node_type) {
    out.conditions.push_back(
        {fmt::format("graph_has_node_type: {}", quote_list(*w.graph_has_node_type)),
         context == nullptr ? ConditionResult::Undecidable
                            : from_answer(context->graph_has_node_type(*w.graph_has_node_type))});
  }
  if (w.graph_has_property) {
    const GraphPropertyCheck& p = *w.graph_has_property;
    out.conditions.push_back({fmt::format("graph_has_property: {}.{}", p.node_type, p.prop_name),
                              context == nullptr ? ConditionResult::Undecidable
                                                 : from_answer(context->graph_has_property(p.node_type, p.prop_name))});
  }
  if (w.tool_registered) {
    out.conditions.push_back({fmt::format("tool_registered: {}", *w.tool_registered),
                              listed_tools.contains(*w.tool_registered) ? ConditionResult::Holds
                                                                        : ConditionResult::DoesNotHold});
  }
  if (w.extension_enabled) {
    // Stays off when `extensions` is no object or lacks the key. Otherwise only null and false
    // switch it off: a key holding an empty object `{}` counts as enabled.
    bool on = false;
    if (extensions.is_object()) {
      const auto it = extensions.find(*w.extension_enabled);
      on = it != extensions.end() && !it->is_null() && *it != Json(false);
    }
    out.conditions.push_back({fmt::format("extension_enabled: {}", *w.extension_enabled),
                              on ? ConditionResult::Holds : ConditionResult::DoesNotHold});
  }
  // Undecidable blocks just as DoesNotHold does: a tool condition that holds next to a graph
  // condition without a context gives `passes = false`.
  out.passes = std::all_of(out.conditions.begin(), out.conditions.end(),
                           [](const ConditionOutcome& c) { return c.result == ConditionResult::Holds; });
  return out;
}

// ---- texts ----------------------------------------------------------------------------------

std::uint64_t skill_body_fingerprint(std::string_view body) {
  // The key must stay constant: fingerprints of different passes are compared, and a key that
  // varied would make every unchanged body look changed.
  SipHasher13 h(SipKey{0, 0});
  h.write_str(body);
  return h.finish();
}

std::string skill_block(std::string_view name, std::string_view description, std::string_view body,
                        Delivery delivery, const std::optional<std::string>& loader) {
  // The two newlines and the marker must match what strip_skill_blocks looks for; a block opened
  // differently would survive the next pass and pile up.
  std::string out = fmt::format("\n\n{}{} -->", kSkillMarkerPrefix, name);
  const std::string_view desc = trim(description);
  if (!desc.empty()) {
    out += "\n\n## When to use\n\n";
    out += desc;
  }
  // Lazy delivery without a loader falls through to the full body, since a pointer would name a
  // tool this pass did not install.
  if (delivery == Delivery::Lazy && loader) {
    out += fmt::format("\n\nLoad the full methodology with {}({}) before first use.", *loader, quote_text(name));
  } else {
    out += "\n\n## Methodology\n\n";
    out += trim(body);
  }
  return out;
}

std::optional<std::string> strip_skill_blocks(const std::string& description) {
  std::size_t cut = description.find(kSkillMarkerPrefix);
  if (cut == std::string::npos) return description;
  // "Search files." followed by a block has its marker at offset 15; stepping back over the two
  // newlines gives 13, so exactly the original text remains. A description that consists of a
  // block alone starts with the marker and has no blank line to take off.
  if (cut >= 2 && description.compare(cut - 2, 2, "\n\n") == 0) cut -= 2;
  // Tells the caller to remove the description key rather than leave an empty string, which
  // restores a tool that had no description before its first block.
  if (cut == 0) return std::nullopt;
  return description.substr(0, cut);
}

// ---- session records --------------------------------------------------------------------------

void SessionSkillRecords::forget(const std::vector<std::string>& skills) {
  // The names are erased from every session's record under one lock, so no other holder of the
  // mutex sees the change applied to only some sessions.
  std::lock_guard lock(mutex_);
  for (Record& r : records_) {
    for (const std::string& s : skills) r.loaded.erase(s);
  }
}

// ---- the loader tool ------------------------------------------------------------------------

SkillToolAnswer skill_tool(const SkillLoaderState& state, std::string_view requested,
                           const std::optional<std::string>& session, SessionSkillRecords::Clock::time_point now) {
  const std::string_view name = trim(requested);
  const auto it = state.bodies.find(name);
  if (it == state.bodies.end()) {
    const std::string active =
        state.names.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(state.names, ", "));
    return {true, fmt::format("No skill named {} is active in this session. Active skills: {}.", quote_text(name),
                              active)};
  }
  // Marks the map's key, not the caller's spelling, so that " graph " and "graph" count as the
  // same load. An unknown name has returned above and leaves no mark.
  if (session && state.session_store != nullptr) state.session_store->mark_loaded(*session, it->first, now);
  return {false, it->second};
}

RegisteredTool skill_tool_route(std::string_view name, std::shared_ptr<const SkillLoaderState> state,
                                McpServer::TextFinisher finisher) {
  // The handler owns its state, finisher and name. The name is copied to a string because the view
  // passed in may end before the route does.
  return RegisteredTool{
      skill_definition(name),
      [state = std::move(state), finisher = std::move(finisher), tool = std::string(name)](
          const ToolCall& call, RequestContext&) -> ToolResult {
        const Json& arguments = call_arguments(call);
        SkillToolAnswer answer;
        std::optional<std::string> requested;
        // A call without arguments skips the parser and goes to the lookup with an empty name, so
        // it is not answered with "invalid arguments".
        if (!call.arguments) {
          requested = std::string();
        } else {
          try {
            requested = read_skill_args(arguments).name;
          } catch (const ArgumentError& e) {
            answer = {true, "invalid arguments: " + std::string(e.what())};
          }
        }
        // After a parse error `requested` is empty and the error answer stands. Either way the
        // text passes through the finisher, errors included.
        if (requested) answer = skill_tool(*state, *requested, current_session());
        std::string text = finisher ? finisher(tool, arguments, std::move(answer.text)) : std::move(answer.text);
        return ToolResult{text_tool_result_json(std::move(text), answer.is_error)};
      }};
}

// ---- the registration pass ------------------------------------------------------------------

SkillPassResult McpServer::inject_skills(const ResolvedSkills& resolved) {
  // A pass inside a result hook or inside another pass has no client to tell about the new
  // surface, and a nested one would be overwritten by the pass around it.
  if (result_hook_depth() != 0) return {{}, refusal_text()};
  // Held until the pass returns. Gating calls into the gate context, which is outside code, and a
  // pass started from there has to meet the depth check above.
  HookDepthScope depth;

  // Snapshot: gating works on the router as it is now; the write phase below works on the
  // router as it is then, so registrations made in between survive.
  std::shared_ptr<const ToolTable> router;
  std::optional<std::string> loader_before;
  TextFinisher finisher;
  {
    // Held just long enough to copy. The pass later swaps in a new table instead of editing this
    // one, so `router` can be read after the lock is released.
    std::shared_lock lock(state_mutex_);
    router = tools_;
    loader_before = skill_loader_name_;
    finisher = text_finisher_;
  }
  std::set<std::string, std::less<>> listed;
  for (const auto& [name, tool] : router->tools) {
    if (!router->disabled.contains(name)) listed.insert(name);
  }
  const Json extensions = options_.extensions.is_object() ? options_.extensions : Json::object();
  // Looks at all tools, disabled ones included, while `listed` leaves those out. A disabled tool
  // therefore fails a `tool_registered` condition but can still be a target and receive a block.
  const auto routed = [&](std::string_view name) { return router->tools.find(name) != router->tools.end(); };

  struct Injection {
    std::string name;
    std::string description;
    std::string body;
    std::vector<std::string> targets;
    Delivery delivery;
  };
  std::vector<RegisteredPrompt> prompts;
  std::vector<SkillAdvertisement> advertised;
  // Each pass fills a fresh state, so a call still running on the previous route keeps the bodies
  // it started with.
  auto loader_state = std::make_shared<SkillLoaderState>();
  loader_state->session_store = &session_records_;
  std::vector<Injection> injections;

  // The map is ordered by name, which is the byte order of the names.
  for (const auto& [name, skill] : resolved.skills) {
    const SkillFrontmatter& fm = skill.frontmatter;
    // Once the loader is installed, a skill of this name would take the loader itself for its
    // target tool in the same-name step below.
    if (name == kSkillLoaderName) {
      server_log(log::Level::Warn, "skill name collides with the framework's skill-loader tool; skipped",
                 {{"skill", name}});
      continue;
    }
    const GateOutcome gate = evaluate_applies_when(fm.applies_when, resolved.gate_context.get(), listed, extensions);
    if (!gate.passes) {
      std::vector<std::string> by;
      for (const ConditionOutcome& c : gate.conditions) {
        if (c.result != ConditionResult::Holds) by.push_back(c.text);
      }
      server_log(log::Level::Info, "skill suppressed by applies_when predicates",
                 {{"skill", name}, {"suppressed_by", quote_list(by)}});
      continue;
    }
    // `declared` holds what the skill aims at, without duplicates, and `registered` the part that
    // exists. A tool with the skill's own name is an implicit target, but counts only if it
    // exists.
    std::vector<std::string> declared;
    std::vector<std::string> registered;
    if (routed(name)) {
      declared.push_back(name);
      registered.push_back(name);
    }
    for (const std::string& t : fm.references_tools) {
      if (std::find(declared.begin(), declared.end(), t) != declared.end()) continue;
      declared.push_back(t);
      if (routed(t)) registered.push_back(t);
    }
    // With references to "a" and "b" and only "a" registered, the skill goes on with "a"; with
    // neither, it is dropped. A skill that declares nothing also goes on, as a prompt and loader
    // entry without any block.
    if (!declared.empty() && registered.empty()) {
      server_log(log::Level::Info, "skill declares only unregistered target tools; not advertised",
                 {{"skill", name}, {"declared_targets", quote_list(declared)}});
      continue;
    }
    // The prompt handler outlives this call, so it captures its own copy of the body and not a
    // reference into `resolved`.
    const std::string body = skill.body;
    prompts.push_back(RegisteredPrompt{
        Json{{"description", fm.description}, {"name", name}},
        [body](const Json&, RequestContext&) -> Outcome {
          Json message = {{"content", {{"text", body}, {"type", "text"}}}, {"role", "assistant"}};
          return Json{{"messages", Json::array({std::move(message)})}};
        }});
    advertised.push_back(SkillAdvertisement{skill.layer, name, fm.description, fm.delivery});
    loader_state->names.push_back(name);
    loader_state->bodies.emplace(name, body);
    // Without the hint flag the skill keeps its prompt and loader entry but touches no tool
    // description. `registered` is moved from here, its last use.
    if (fm.auto_inject_hint) injections.push_back({name, fm.description, body, std::move(registered), fm.delivery});
  }

  // Hashing happens before the exclusive lock is taken, so long bodies do not hold up readers of
  // the registry.
  std::vector<std::pair<std::string, std::uint64_t>> fingerprints;
  for (const auto& [name, body] : loader_state->bodies) fingerprints.emplace_back(name, skill_body_fingerprint(body));

  // The loader is wanted whenever there are skills at all, even if every one was gated out, so
  // that a call of skill() answers rather than failing as an unknown tool. A foreign tool that
  // already owns the name keeps it, and every skill is then delivered whole.
  bool install_loader = !resolved.skills.empty();
  // `loader_before` tells the two owners apart: if it is set, the routed entry is an earlier
  // pass's own loader and may be replaced; if not, the tool is foreign.
  if (install_loader && !loader_before && routed(kSkillLoaderName)) {
    install_loader = false;
    server_log(log::Level::Warn,
               "a registered tool already owns the skill-loader name; lazy skills will be delivered eagerly instead",
               {{"tool", std::string(kSkillLoaderName)}});
  }
  const std::optional<std::string> loader =
      install_loader ? std::optional<std::string>(std::string(kSkillLoaderName)) : std::nullopt;

  std::vector<std::string> changed;
  {
    std::unique_lock lock(state_mutex_);
    auto table = std::make_shared<ToolTable>(*tools_);
    // Goes through all tools, not just this pass's targets, because a tool that was a target last
    // time may not be one now.
    for (auto& [name, tool] : table->tools) {
      auto d = tool.definition.find("description");
      if (d == tool.definition.end() || !d->is_string()) continue;
      const std::string& text = d->get_ref<const std::string&>();
      if (text.find(kSkillMarkerPrefix) == std::string::npos) continue;
      if (auto kept = strip_skill_blocks(text)) {
        *d = std::move(*kept);
      } else {
        tool.definition.erase(d);
      }
    }

    auto prompt_table = std::make_shared<PromptTable>(*prompts_);
    for (const std::string& name : skill_state_.skill_prompts) prompt_table->erase(name);
    std::vector<std::string> prompt_names;
    for (RegisteredPrompt& p : prompts) {
      // The name is copied out before `p` is moved into the table, as it lives inside the
      // definition of `p`.
      std::string name = p.definition["name"].get<std::string>();
      prompt_names.push_back(name);
      prompt_table->insert_or_assign(std::move(name), std::move(p));
    }

    // Everything is built on copies and swapped in at the end, so a failure halfway leaves the
    // previous surface whole.
    if (loader) {
      // Comes after the stripping and before the blocks are added, so that the target lookup below
      // sees the table as it will be published.
      table->tools.insert_or_assign(*loader, skill_tool_route(*loader, loader_state, finisher));
    } else if (skill_loader_name_) {
      // Reached when the skill set is empty: the earlier pass's loader goes too, since nothing is
      // left for it to serve.
      table->tools.erase(*skill_loader_name_);
    }

    std::map<std::string, std::vector<std::string>, std::less<>> lazy;
    for (const Injection& inj : injections) {
      const std::string block = skill_block(inj.name, inj.description, inj.body, inj.delivery, loader);
      const std::string marker = fmt::format("{}{} -->", kSkillMarkerPrefix, inj.name);
      for (const std::string& target : inj.targets) {
        const auto route = table->tools.find(target);
        // Targets were checked against the snapshot; one removed since then is passed over.
        if (route == table->tools.end()) continue;
        Json& def = route->second.definition;
        const auto d = def.find("description");
        if (d == def.end() || !d->is_string()) {
          // With no text to follow, the block loses its leading blank line. It then starts at
          // offset 0, which strip_skill_blocks turns back into "no description".
          def["description"] = std::string(trim_start(block));
        } else if (d->get_ref<const std::string&>().find(marker) == std::string::npos) {
          *d = d->get<std::string>() + block;
        }
        // Recorded for skill_hints, which reads this map when a tool has produced a result. Eager
        // skills are left out because their body is already in the description.
        if (inj.delivery == Delivery::Lazy && loader) {
          auto& names = lazy[target];
          if (std::find(names.begin(), names.end(), inj.name) == names.end()) names.push_back(inj.name);
        }
      }
    }

    std::vector<std::string> changed_now;
    auto fingerprints_now = skill_state_.skill_fingerprints;
    for (const auto& [name, fp] : fingerprints) {
      // A name seen for the first time is stored without counting as changed. Entries of absent
      // skills stay, so a body loaded in pass 1, gated out in pass 2 and back with new text in
      // pass 3 is still reported.
      const auto [it, inserted] = fingerprints_now.try_emplace(name, fp);
      if (!inserted && it->second != fp) {
        it->second = fp;
        changed_now.push_back(name);
      }
    }

    tools_ = std::move(table);
    prompts_ = std::move(prompt_table);
    skill_loader_name_ = loader;
    skill_state_.skill_prompts = std::move(prompt_names);
    skill_state_.lazy_skills_by_tool = std::move(lazy);
    // Copied, not moved, because the same list is returned to the caller at the end.
    skill_state_.advertised_skills = advertised;
    skill_state_.skill_fingerprints = std::move(fingerprints_now);
    changed = std::move(changed_now);
  }

  // With the registry released: sessions that loaded a changed body load it again, hinted by
  // the next result of a target tool.
  if (!changed.empty()) {
    session_records_.forget(changed);
    server_log(log::Level::Info, "skill bodies changed in a re-resolve; sessions will be nudged to reload them",
               {{"skills", quote_list(changed)}});
  }
  return {std::move(advertised), std::nullopt};
}

std::optional<std::string> McpServer::skill_hints(std::string_view tool) const {
  std::vector<std::string> skills;
  std::string loader;
  {
    std::shared_lock lock(state_mutex_);
    // The loader's own results get no hint.
    if (!skill_loader_name_ || *skill_loader_name_ == tool) return std::nullopt;
    const auto it = skill_state_.lazy_skills_by_tool.find(tool);
    if (it == skill_state_.lazy_skills_by_tool.end() || it->second.empty()) return std::nullopt;
    // Copied so that the session lookup and the formatting below run without the registry lock.
    skills = it->second;
    loader = *skill_loader_name_;
  }
  const std::optional<std::string> session = current_session();
  // Loads are recorded per session, so without one there is nothing to compare the skills with.
  if (!session) return std::nullopt;
  const std::vector<std::string> lines = skill_hint_lines(skills, session_records_.loaded(*session), loader);
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The loader route captures the finisher at the time of a pass, so a finisher set later reaches
// loader calls only after the next pass.
void McpServer::set_text_finisher(TextFinisher finisher) {
  std::unique_lock lock(state_mutex_);
  text_finisher_ = std::move(finisher);
}

SkillRegistryState McpServer::skill_state() const {
  std::shared_lock lock(state_mutex_);
  return skill_state_;
}

// Returns a copy that later passes do not alter. Disabled tools are found as well, since
// `disabled` is not consulted.
std::optional<Json> McpServer::tool_definition(std::string_view name) const {
  const auto table = tool_table();
  const auto it = table->tools.find(name);
  if (it == table->tools.end()) return std::nullopt;
  return it->second.definition;
}

// The copied route shares ownership of what its handler captured, so a loader route fetched before
// a pass still answers with the earlier bodies.
std::optional<RegisteredTool> McpServer::tool_route(std::string_view name) const {
  const auto table = tool_table();
  const auto it = table->tools.find(name);
  if (it == table->tools.end()) return std::nullopt;
  return it->second;
}

// ---- entry points ---------------------------------------------------------------------------

std::vector<SkillAdvertisement> register_skills(McpServer& server, const ResolvedSkills& skills) {
  // A refusal and a pass that advertised nothing both give an empty list here; callers that must
  // tell them apart need inject_skills itself.
  SkillPassResult pass = server.inject_skills(skills);
  if (!pass.ok()) {
    server_log(log::Level::Error, *pass.failure);
    return {};
  }
  return std::move(pass.advertised);
}

SkillPassResult SkillReloader::reinject_skills(const ResolvedSkills& skills) const {
  // The shared pointer is held until the pass returns, so the server cannot be destroyed halfway
  // through it.
  const std::shared_ptr<McpServer> server = server_.lock();
  if (!server) return {{}, std::string("reinject_skills: the server this SkillReloader came from has been dropped")};
  return server->inject_skills(skills);
}

}  // namespace tovlex::quillet

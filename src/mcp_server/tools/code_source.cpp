/*
 * Answers a `read_code_source` call in two stages: the name is resolved to a file and line span
 * while the graph is being read, then the file is read from the source roots once that read is
 * over. Only plain values cross between the stages, so no pointer into the graph outlives its
 * read. The tips are separate and work on text a tool has already produced: one function appends
 * its tip in place, while the other returns it to the framework through a result hook that owns
 * its own graph access.
 */
#include "mcp_server/tools/code_source.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/introspection/code_entity_lookup.h"
#include "quillet/server/source.h"
#include "quillet/server/tool_args.h"

namespace tovlex::mcp_server {

namespace {

// A missing key and a value that is not a string look the same to the caller, so a required
// argument of the wrong type is reported as missing.
std::optional<std::string> code_string_arg(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ["a", "b"]
std::string code_debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quote(out, items[i]);
  }
  out += ']';
  return out;
}

// What the lookup under the read lock hands on: a message, or the entity's file and span.
struct ResolvedCodeEntity {
  // While this is set the other fields hold only their defaults; callers must test it first.
  std::optional<std::string> message;
  std::string file_path;
  std::uint64_t start = 1;
  std::uint64_t end = 1;
};

// Fills `out` inside the callback with copies of what the lookup found, since the graph may be
// used only while the callback runs.
ResolvedCodeEntity resolve_code_entity(const ServedGraphAccess& access, const std::string& name,
                 const std::optional<std::string>& node_type) {
  ResolvedCodeEntity out;
  // Set in advance so that it stands both when there is no reader and when the callback gets a
  // null graph and returns early.
  out.message = "No active graph. Pass --graph X.tvx, or activate one via "
                "repo_management('org/repo').";
  if (!access.read_active_graph) return out;
  access.read_active_graph([&](const DirGraph* graph) {
    if (graph == nullptr) return;
    const explore::SourceLookup found = explore::find_code_entity(
        *graph, name,
        node_type ? std::optional<std::string_view>(*node_type) : std::optional<std::string_view>());
    switch (found.outcome) {
      case explore::LookupOutcome::NotFound:
        out.message = fmt::format(
            "graph.source({}) returned no match. Try passing `node_type` or using a different "
            "qualified name.",
            name);
        return;
      case explore::LookupOutcome::Ambiguous:
        out.message = fmt::format("ambiguous qualified_name {}; matches: {}. Pass `node_type` to narrow.",
                                  name, code_debug_list(found.candidates));
        return;
      case explore::LookupOutcome::Found: break;
    }
    // Reached only for `Found`, the one outcome that breaks out of the switch instead of
    // returning, so the location can be dereferenced here.
    const explore::SourceLocation& loc = *found.location;
    if (!loc.file_path) {
      out.message = fmt::format("graph.source({}) returned no file_path", name);
      return;
    }
    // Cleared only once a file path is known; clearing it earlier would let a failed lookup pass
    // as an entity with an empty path.
    out.message.reset();
    out.file_path = *loc.file_path;
    const std::int64_t start = loc.line_number.value_or(1);
    const std::int64_t end = loc.end_line.value_or(loc.line_number.value_or(1));
    out.start = static_cast<std::uint64_t>(std::max<std::int64_t>(start, 1));
    out.end = static_cast<std::uint64_t>(std::max<std::int64_t>(end, 1));
  });
  return out;
}

bool code_starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}

}  // namespace

// The name is checked before the refresh, so a call without one costs no graph work.
std::string read_code_source_text(const std::optional<Json>& arguments,
                                  const ServedGraphAccess& access) {
  // Absent arguments, or any JSON that is not an object, become an empty object and end in the
  // missing-argument answer below.
  const Json args = arguments && arguments->is_object() ? *arguments : Json::object();
  const std::optional<std::string> name = code_string_arg(args, "qualified_name");
  if (!name) return "read_code_source: missing required argument `qualified_name`.";
  const std::optional<std::string> node_type = code_string_arg(args, "node_type");

  access.refresh();
  const ResolvedCodeEntity entity = resolve_code_entity(access, *name, node_type);
  if (entity.message) return fmt::format("read_code_source: {}", *entity.message);

  const std::vector<std::string> roots = access.roots();
  if (roots.empty()) {
    return "read_code_source: no source roots configured. Pass `--source-root DIR`, "
           "`--workspace DIR`, or declare `source_root:` in the manifest.";
  }
  quillet::ReadSourceArgs request;
  request.file_path = entity.file_path;
  // The caller's bounds replace the entity's one at a time: for an entity at 10-50, `start_line`
  // 20 alone reads 20-50. The heading built at the end still names the entity's own span.
  request.start_line = non_negative_integer_arg(args, "start_line").value_or(entity.start);
  request.end_line = non_negative_integer_arg(args, "end_line").value_or(entity.end);
  request.grep_context = non_negative_integer_arg(args, "grep_context");
  request.max_chars = non_negative_integer_arg(args, "max_chars");
  request.grep = code_string_arg(args, "grep");
  const std::string excerpt = quillet::source::read_at_rev(request, roots);
  return fmt::format("// {} ({}:{}-{})\n{}", *name, entity.file_path, entity.start, entity.end,
                     excerpt);
}

bool append_code_source_tip(std::string& text, std::vector<std::string>& steering) {
  if (text.find("qualified_name") == std::string::npos) return false;
  text += "\n\n";
  text += kCodeSourceTip;
  // `steering` receives the bare tip, without the blank line that separates it in `text`.
  steering.emplace_back(kCodeSourceTip);
  return true;
}

// For `cypher_query` the text alone decides. For `grep` the graph is asked first, then an empty
// result wins over the look of the pattern, so at most one tip comes back.
std::optional<std::string> code_graph_tool_tip(const ServedGraphAccess& access, std::string_view tool,
                                               const Json& arguments, const std::string& text) {
  if (tool == "cypher_query") {
    if (text.find("qualified_name") != std::string::npos) return std::string(kCodeSourceTip);
    return std::nullopt;
  }
  if (tool != "grep") return std::nullopt;
  if (!access.serves_code_graph()) return std::nullopt;
  if (text.starts_with("No matches for pattern")) return std::string(kEmptyGrepTip);
  std::string_view pattern;
  // Owns the characters that `pattern` views; declared outside the block so the view stays valid
  // through the checks below.
  std::string held;
  if (arguments.is_object()) {
    const auto it = arguments.find("pattern");
    if (it != arguments.end() && it->is_string()) {
      held = it->get<std::string>();
      pattern = held;
    }
  }
  // Leading regex marks go first and whitespace after them, so `^  def parse` is compared as `def
  // parse`.
  while (!pattern.empty() && (pattern.front() == '\\' || pattern.front() == '^' || pattern.front() == '('))
    pattern.remove_prefix(1);
  while (!pattern.empty() && (pattern.front() == ' ' || pattern.front() == '\t' ||
                              pattern.front() == '\n' || pattern.front() == '\r' ||
                              pattern.front() == '\f' || pattern.front() == '\v'))
    pattern.remove_prefix(1);
  // The shortest prefix below, "fn ", has three characters, so a shorter pattern cannot match.
  if (pattern.size() < 3) return std::nullopt;
  // The space ending each prefix keeps longer words out: `def parse` matches, `default` does not.
  if (code_starts_with_any(pattern, {"fn ", "def ", "class ", "impl ", "func ", "function "}))
    return std::string(kDefinitionSearchTip);
  return std::nullopt;
}

quillet::ResultHook code_graph_result_hook(ServedGraphAccess access) {
  return [access = std::move(access)](std::string_view tool, const Json& arguments, const std::string& text,
                                      const quillet::ResultHookContext&) {
    return code_graph_tool_tip(access, tool, arguments, text);
  };
}

}  // namespace tovlex::mcp_server

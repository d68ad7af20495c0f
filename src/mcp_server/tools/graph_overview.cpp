/*
 * Answers the overview tool call for the served graph and clears old CSV results when a bare call
 * arrives. The tool handler first runs the optional wipe, then lets the state refresh itself, then
 * describes the graph under a shared lock on the served state. The warning text and the optional
 * decoration are added only after that lock is released, because building the warning may lock the
 * same state again. The wipe works on canonical paths and takes its list of protected paths from
 * the handler, which adds the served graph's own location to the allowed roots.
 */
#include "mcp_server/tools/graph_overview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/introspection/describe.h"
#include "engine/introspection/describe_options.h"
#include "mcp_server/tools/cypher_query.h"
#include "mcp_server/tools/graph_reload.h"
#include "mcp_server/tools/served_identity.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {

namespace fs = std::filesystem;
namespace log = quillet::log;
using Json = nlohmann::json;

namespace graph_overview_internal {
namespace {

// Maps the three forms of an argument: absent or false gives off, true gives compact, and a list
// of names gives those names only. An absent argument and an explicit false therefore describe the
// same thing, yet false still makes the call not bare, since is_bare_overview tests presence.
introspection::DescribeDetail detail_of(const std::optional<DetailSelection>& selection) {
  if (!selection) return introspection::DescribeDetail::off();
  if (const bool* on = std::get_if<bool>(&selection->value)) {
    return *on ? introspection::DescribeDetail::compact() : introspection::DescribeDetail::off();
  }
  return introspection::DescribeDetail::named(std::get<std::vector<std::string>>(selection->value));
}

std::string quoted_attribute(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Compared as unsigned: where char is signed, the bytes of a UTF-8 sequence would be negative,
    // fall below 0x20 and be escaped. As it is, bytes from 0x80 up pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// `dir` is `other` or one of its ancestors.
bool at_or_above(const fs::path& dir, const fs::path& other) {
  // Walks path components, not characters, so /srv/a is above /srv/a/b but not above /srv/ab,
  // which a text prefix test would accept.
  auto d = dir.begin();
  auto o = other.begin();
  for (; d != dir.end(); ++d, ++o) {
    if (d->empty()) continue;
    // Running out of `other` first means `dir` lies deeper, so it is not an ancestor.
    if (o == other.end() || *d != *o) return false;
  }
  return true;
}

// The prefix has 7 characters and the suffix 4, so more than 11 demands at least one character
// between them: tovlex-1.csv matches and tovlex-.csv does not.
bool is_server_result_name(const std::string& name) {
  return name.size() > 11 && name.starts_with("tovlex-") && name.ends_with(".csv");
}

}  // namespace
}  // namespace graph_overview_internal
using namespace graph_overview_internal;

bool is_bare_overview(const OverviewArgs& args) {
  return !args.types && !args.connections && !args.cypher;
}

// All refusals come before the first removal, so a refused directory is left exactly as it was.
// Errors are logged and turned into a count, which lets the caller ignore the result.
std::size_t wipe_temp_results(const std::string& dir, const std::vector<std::string>& protected_dirs) {
  struct stat st {};
  // lstat does not follow links, so a linked directory fails the S_ISDIR test here. The second
  // lstat only picks which message is logged.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      log::event(log::Level::Debug, kRunnersTarget,
                 "temp_cleanup: directory is a symbolic link; not wiping", {{"dir", dir}});
    } else {
      log::event(log::Level::Debug, kRunnersTarget,
                 "temp_cleanup: directory does not exist; nothing to wipe", {{"dir", dir}});
    }
    return 0;
  }
  std::error_code ec;
  // Resolves "." and ".." before the comparison. With "." as the directory and /srv/graphs as the
  // working directory, the path becomes /srv/graphs, which is above /srv/graphs/a.tvx, and the
  // wipe is refused.
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) {
    log::event(log::Level::Debug, kRunnersTarget, "temp_cleanup: read_dir failed",
               {{"error", ec.message()}, {"dir", dir}});
    return 0;
  }
  for (const std::string& kept : protected_dirs) {
    if (at_or_above(canonical, kept)) {
      log::event(log::Level::Debug, kRunnersTarget,
                 "temp_cleanup: directory holds the served graph or the manifest; not wiping",
                 {{"dir", dir}});
      return 0;
    }
  }
  fs::directory_iterator it(canonical, ec);
  if (ec) {
    log::event(log::Level::Debug, kRunnersTarget, "temp_cleanup: read_dir failed",
               {{"error", ec.message()}, {"dir", dir}});
    return 0;
  }
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the sweep without failing the call; files removed so far still
    // count.
    if (ec) break;
    const fs::path path = it->path();
    if (!is_server_result_name(path.filename().string())) continue;
    struct stat entry {};
    // An entry that vanished since it was listed is passed over.
    if (::lstat(path.c_str(), &entry) != 0) continue;
    // A regular file or a link named like one of ours; a link goes itself, never its target.
    if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) {
      log::event(log::Level::Debug, kRunnersTarget, "temp_cleanup: remove failed",
                 {{"path", path.string()}, {"error", std::strerror(errno)}});
      // One file that cannot be removed does not stop the others, and it is not counted.
      continue;
    }
    ++removed;
  }
  if (removed > 0) {
    log::event(log::Level::Info, kRunnersTarget, "temp_cleanup: wiped entries",
               {{"count", std::to_string(removed)}, {"dir", dir}});
  }
  return removed;
}

std::string active_graph_attributes(const ServedGraph& served, SystemTime now) {
  std::string out;
  if (served.root) out += " root=" + quoted_attribute(*served.root);
  out += fmt::format(" built_at=\"{}\" age=\"{}\"", utc_timestamp(served.built_at),
                     ago_text(served.built_at, now));
  // The stamp is a variant. A single file carries its own time, a directory with a CURRENT file
  // uses the time of that file, and for other kinds the pointer stays null and file_saved is left
  // out.
  const GraphFingerprint& stamp = served.current_stamp();
  const FileStamp* file = std::get_if<FileStamp>(&stamp);
  if (const auto* current = std::get_if<DirWithCurrent>(&stamp)) file = &current->current;
  if (file != nullptr) {
    const SystemTime mtime{std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(file->mtime_seconds))};
    out += fmt::format(" file_saved=\"{}\"", utc_timestamp(mtime));
  }
  out += fmt::format(" load=\"{}\" state=\"{}\"", served.load_count, unsaved_state_text(served));
  if (served.revs && !served.revs->empty()) {
    std::string joined;
    for (const std::string& rev : *served.revs) joined += (joined.empty() ? "" : ",") + rev;
    out += fmt::format(" revs=\"{}\"", joined);
  }
  return out;
}

ToolText graph_overview_tool(const GraphToolContext& ctx, const OverviewArgs& args) {
  const bool bare = is_bare_overview(args);
  if (bare && ctx.settings.temp_cleanup && !ctx.settings.temp_dir.empty()) {
    // Starts from the allowed roots and adds the served graph, so a temp directory that equals or
    // encloses one of them is refused.
    std::vector<std::string> kept = ctx.allowed_roots;
    {
      // Held only while the path is copied out; the file removal below runs without blocking
      // writers of the served state.
      std::shared_lock lock(ctx.state.served().mu);
      const ServedGraph& served = ctx.state.served().value;
      if (served.source_path.kind == ServedSource::Kind::WithPath) {
        std::error_code ec;
        // Resolved to the same form as the directory it is compared with, since at_or_above knows
        // nothing of links or "..". The graph's own path is listed because a graph may itself be a
        // directory.
        const fs::path graph = fs::weakly_canonical(fs::absolute(served.source_path.path, ec), ec);
        if (!ec) {
          kept.push_back(graph.string());
          kept.push_back(graph.parent_path().string());
        }
      }
    }
    wipe_temp_results(ctx.settings.temp_dir, kept);
  }
  // Comes before the shared lock below, as installing a re-read graph in open_graph_path needs the
  // same mutex exclusively.
  ctx.state.refresh_before_tool();
  ToolText out;
  {
    // Held through describe and the header, so that the attributes and the description speak of
    // the same graph and nobody replaces it midway.
    std::shared_lock lock(ctx.state.served().mu);
    const ServedGraph& served = ctx.state.served().value;
    if (!served.has_graph() || !served.graph) {
      out = {std::string(kNoActiveGraphText), true};
    } else {
      introspection::DescribeOptions options;
      options.types = args.types;
      options.connections = detail_of(args.connections);
      options.cypher = detail_of(args.cypher);
      options.sample_truncate = 40;
      options.surface = introspection::DescribeSurface::Mcp;
      try {
        const std::string described =
            introspection::describe(*served.graph, options, !ctx.settings.writable);
        out = {fmt::format("<active_graph{}/>\n{}", active_graph_attributes(served, ctx.state.now()),
                           described),
               false};
        if (const auto note = introspection::types_left_out_note(options, "graph_overview"))
          out.text += fmt::format("\nNote: {}\n", *note);
      } catch (const std::exception& e) {
        // A failure while describing becomes an error result and does not leave the handler as an
        // exception.
        out = {fmt::format("graph_overview error: {}", e.what()), true};
      }
    }
  }
  // The lock above must be gone by now: served_file_warning may lock the served state itself, and
  // a second shared lock on one thread can deadlock when a writer is waiting.
  out.text = append_served_file_warning_text(ctx.state, std::move(out.text));
  if (ctx.decorate_bare_overview) out.text = ctx.decorate_bare_overview(std::move(out.text), bare);
  return out;
}

std::string decorate_bare_overview(const std::optional<std::string>& prefix, std::string text,
                                   bool bare, const std::optional<std::string>& recipe_catalogue,
                                   const std::optional<std::string>& skills_summary) {
  if (!bare) return text;
  std::string out;
  // The first piece gets no line feed, as `out` is still empty. Prefix "Hi", text "x\n" and a
  // catalogue "<c/>" give "Hi\nx\n<c/>", with no blank line in between.
  const auto append = [&out](std::string_view piece) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += piece;
  };
  if (prefix && !prefix->empty()) append(*prefix);
  append(text);
  if (recipe_catalogue && !recipe_catalogue->empty()) append(*recipe_catalogue);
  if (skills_summary && !skills_summary->empty()) append(*skills_summary);
  return out;
}

std::string query_catalog_element(std::size_t recipes, std::size_t queries,
                                  const std::vector<std::string>& names) {
  return fmt::format(
      "<query-catalog recipes=\"{}\" queries=\"{}\" list-tool=\"list_recipe_queries\" "
      "run-tool=\"run_recipe_query\" names=\"{}\"/>",
      recipes, queries, fmt::join(names, ", "));
}

void register_graph_overview(quillet::McpServer& server, std::shared_ptr<const GraphToolContext> ctx) {
  Json def = Json::object();
  def["name"] = "graph_overview";
  def["description"] =
      "Inspect and explore the active graph's schema — start here to understand a codebase or "
      "dataset: node types, properties, connections, sample values, and a per-type example query "
      "(anchored on each type's real identifier property). With no args returns the inventory; "
      "pass types=[...] / connections=true|[...] / cypher=true|[...] for drill-down.";
  def["inputSchema"] = graph_args_schema("OverviewArgs");
  // The route ties the argument reader to the handler and shares ownership of the context, so the
  // context lives at least as long as the registered tool needs it.
  server.insert_tool(graph_tool_route<OverviewArgs>(std::move(def), std::move(ctx),
                                                    read_overview_args, graph_overview_tool));
}

}  // namespace tovlex::mcp_server

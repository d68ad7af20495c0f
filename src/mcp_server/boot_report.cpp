/*
 * Builds the operator's startup line as a list of parts in a fixed order, then writes it to
 * standard error. Mode and environment file are always stated, while the other parts appear only
 * when there is something to tell. Building the text is separate from printing it, so the line can
 * be had without any output.
 */
#include "mcp_server/boot_report.h"

#include <cstdio>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"

namespace tovlex::mcp_server {

namespace {

using Kind = ServeMode::Kind;

std::string mode_text(const ServeMode& mode) {
  const std::string path = debug_quote(mode.path);
  switch (mode.kind) {
    case Kind::SingleGraph: return fmt::format("graph [{}]", path);
    case Kind::SourceRoot: return fmt::format("source-root [{}]", path);
    case Kind::Workspace: return fmt::format("workspace [{}]", path);
    case Kind::LocalWorkspace:
      // Without a root of the operator's the workspace takes the client's when it is offered.
      if (mode.path.empty()) return "local-workspace [the client's root, once adopted]";
      return fmt::format("local-workspace [{}{}]", path, mode.watch ? " +watch" : "");
    case Kind::Watch: return fmt::format("watch [{}]", path);
    case Kind::Vault: return fmt::format("vault [{}]", path);
    case Kind::Default: break;
  }
  // Reached by the default mode, which has no path to show.
  return "bare";
}

}  // namespace

std::string boot_report_line(const BootReportInputs& in) {
  std::vector<std::string> parts;
  parts.push_back("mode: " + mode_text(in.mode));
  // A missing environment file is said outright, whereas a missing manifest just leaves its part
  // out.
  parts.push_back(in.env_file ? "env: " + debug_quote(*in.env_file) : std::string("env: (no .env found)"));
  if (in.manifest_path) parts.push_back("manifest: " + debug_quote(*in.manifest_path));
  if (in.graph_counts) {
    parts.push_back(fmt::format("graph: {} nodes, {} edges", in.graph_counts->first, in.graph_counts->second));
  }
  switch (in.csv_http.status) {
    case CsvHttpReport::Status::Disabled:
      parts.push_back(fmt::format("csv_http: disabled ({})", in.csv_http.reason));
      break;
    case CsvHttpReport::Status::Listening:
      parts.push_back(fmt::format("csv_http: http://127.0.0.1:{}", in.csv_http.port));
      break;
    case CsvHttpReport::Status::NotConfigured:
      break;
  }
  // The report exists only if some root failed, so a server whose roots all resolved says nothing
  // here. With 1 resolved and /a/x missing, the part ends "1 root(s) serving, unresolved:" and the
  // path.
  if (in.source_roots) {
    std::vector<std::string> unresolved;
    for (const auto& [declared, path] : in.source_roots->unresolved) unresolved.push_back(path);
    if (in.source_roots->resolved > 0) {
      parts.push_back(fmt::format("source tools: {} root(s) serving, unresolved: {}", in.source_roots->resolved,
                                  join_texts(unresolved, ", ")));
    } else {
      parts.push_back(fmt::format("source tools: unavailable (unresolved: {})", join_texts(unresolved, ", ")));
    }
  }
  // Nothing served means no part, whatever `owned` holds.
  if (const auto& s = in.producer_skills; s.served > 0) {
    std::string p = fmt::format("producer skills: {} served ({} B)", s.served, s.served_bytes);
    if (s.owned > 0) p += fmt::format(", {} active as owned:producer", s.owned);
    parts.push_back(std::move(p));
  }
  // Overrides alone are worth a part: 0 served and 2 overridden gives "producer recipes: 0 served,
  // 2 overridden by the graph or the manifest".
  if (const auto& r = in.producer_recipes; r.served > 0 || r.overridden > 0) {
    std::string p = fmt::format("producer recipes: {} served", r.served);
    if (r.overridden > 0) p += fmt::format(", {} overridden by the graph or the manifest", r.overridden);
    parts.push_back(std::move(p));
  }
  // Skipped skills are reported even when none is served, so a graph whose skills were all skipped
  // does not look like one without skills. The count is the length of the list, so it agrees with
  // the entries that follow.
  if (const auto& s = in.graph_skills; s.served > 0 || !s.skipped.empty()) {
    std::string p = fmt::format("graph skills: {} served ({} B)", s.served, s.served_bytes);
    if (s.owned > 0) p += fmt::format(", {} active as owned:graph", s.owned);
    if (!s.skipped.empty()) p += fmt::format(", {} skipped: {}", s.skipped.size(), join_texts(s.skipped, "; "));
    parts.push_back(std::move(p));
  }
  // Any of the three is enough for a part. Here only the manifest is named as overriding, while
  // producer recipes can also give way to the graph's.
  if (const auto& r = in.graph_recipes; r.served > 0 || r.overridden > 0 || !r.skipped.empty()) {
    std::string p = fmt::format("graph recipes: {} served", r.served);
    if (r.overridden > 0) p += fmt::format(", {} overridden by the manifest", r.overridden);
    if (!r.skipped.empty()) p += fmt::format(", {} skipped: {}", r.skipped.size(), join_texts(r.skipped, "; "));
    parts.push_back(std::move(p));
  }
  return "tovlex-mcp-server: " + join_texts(parts, "; ");
}

void print_boot_report(const BootReportInputs& inputs) {
  // The line break is joined on first so that the whole line goes out in one write. The results of
  // the write and the flush are ignored: a closed standard error must not fail the boot.
  const std::string line = boot_report_line(inputs) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tovlex::mcp_server

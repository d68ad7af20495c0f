/*
 * Runs the vault subcommands: checking a directory of notes, building a graph from it, exporting a
 * graph back to a directory, comparing fingerprints, and opening through a cache.
 * `run_okf_command` selects the handler by the type of the parsed record. The vault calls return a
 * variant whose `Failure` alternative becomes a `CliError`, while a finding already printed ends
 * in `ReportedAgentFailure`. Build and status have to agree on the dialect and on leaving the
 * graph's own file out of the vault, or their fingerprints would not match.
 */
#include "cli/okf_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/dispatch.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/io/file/guarded_write.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"
#include "okf/build.h"
#include "okf/build/report.h"
#include "okf/config.h"
#include "okf/export.h"
#include "okf/fingerprint.h"
#include "okf/graph_cache.h"

namespace tovlex::cli {

namespace {

void write_stdout_line(std::string_view text) {
  write_stdout(text);
  write_stdout("\n");
}

// The command line numbers its dialects differently from the vault code, so they meet by name.
okf::BuildOptions options_for(CliDialect dialect) {
  const std::optional<okf::VaultDialect> vault_dialect = vault::parse_dialect(dialect.text());
  // This fires when a dialect name is added to the command line without a counterpart in the vault
  // code.
  TOVLEX_CHECK(vault_dialect.has_value(), "every command-line dialect names a vault dialect");
  return okf::VaultConfig::for_dialect(*vault_dialect);
}

nlohmann::json counts_json(const okf::VaultReport& r) {
  // Starting as an array makes a report without targets print [] and not null. Each target becomes
  // a two-element array, label first and column second.
  nlohmann::json embed = nlohmann::json::array();
  for (const auto& [label, column] : r.embed_targets) embed.push_back({label, column});
  nlohmann::json counts = nlohmann::json::object();
  counts["ambiguous_attachments"] = r.ambiguous_attachments;
  counts["concepts"] = r.concepts;
  counts["dangling"] = r.dangling;
  counts["edges_by_type"] = nlohmann::json(r.edges_by_type);
  counts["embed_targets"] = std::move(embed);
  counts["files_scanned"] = r.files_scanned;
  counts["folder_notes"] = r.folder_notes;
  counts["forced_splits"] = r.forced_splits;
  counts["indexes_declared"] = r.indexes_declared;
  counts["missing_attachments"] = r.missing_attachments;
  counts["nodes_by_label"] = nlohmann::json(r.nodes_by_label);
  counts["recipes_imported"] = r.recipes_imported;
  counts["skills_imported"] = r.skills_imported;
  counts["text_indexes_built"] = r.text_indexes_built;
  return counts;
}

void run_check(const OkfCommand::Check& c) {
  auto outcome = okf::validate(c.directory, options_for(c.dialect));
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) throw CliError(failure->message);
  okf::VaultReport report = std::move(std::get<okf::VaultReport>(outcome));
  // Strictness is set before `ok()` is asked, because under it warnings fail the check as well.
  report.strict = c.strict;
  const bool ok = report.ok();
  if (c.json) {
    // nlohmann's objects are ordered maps, so members come out in byte order at every level.
    nlohmann::json doc = nlohmann::json::object();
    doc["counts"] = counts_json(report);
    doc["errors"] = nlohmann::json(report.errors);
    doc["ok"] = ok;
    doc["strict"] = c.strict;
    doc["warnings"] = nlohmann::json(report.warnings);
    // An indent of -1 keeps the document on one line. The replace handler matters for text taken
    // from notes: with the default handler, a byte that is not valid UTF-8 would throw and no
    // report would be printed.
    write_stdout_line(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    write_stdout(okf::report_text(report));
  }
  // Thrown last, so the complete report is out in either format before the command fails.
  if (!ok) throw ReportedAgentFailure{};
}

// Refuses, before the vault is read, an output the save would destroy: a note of the vault (an
// existing one, or a new `.md` name the next build would read as a note), an existing file that
// is not a saved graph, or a folder.
void check_build_output(const std::string& vault, const std::string& output) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The output often does not exist yet, so only its existing part is resolved and the rest is
  // normalized. Links and ".." would otherwise let a path inside the vault look like one outside
  // it.
  const fs::path out = fs::weakly_canonical(fs::absolute(output, ec), ec);
  const fs::path root = fs::weakly_canonical(fs::absolute(vault, ec), ec);
  std::string ext = out.extension().string();
  // Lower-casing makes NOTE.MD count as a note. The cast to unsigned char is required because
  // `tolower` is undefined for negative values, which bytes above 127 can be.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The comparison goes by path component. For the root /v/notes, /v/notes/a.md uses up the whole
  // root, while /v/notes2/a.md differs at its third component, which a plain string prefix would
  // miss.
  const auto [r, o] = std::mismatch(root.begin(), root.end(), out.begin(), out.end());
  if (!ec && r == root.end() && ext == ".md") {
    throw CliError(fmt::format(
        "--output {} is a note of the vault {}; the build would write the graph over it. Write "
        "the graph outside the vault, as --output {}.tvx",
        output, vault, root.filename().string()));
  }
  struct stat st {};
  // A new file ends the checks here; the ones below concern what already stands at the path.
  if (::stat(output.c_str(), &st) != 0) return;
  // Folders are tested before the regular-file rule so that they get a message with a usable path.
  if (S_ISDIR(st.st_mode)) {
    throw CliError(fmt::format("--output {} is a folder; name the graph file to write, as --output "
                               "{}/graph.tvx",
                               output, output));
  }
  if (!S_ISREG(st.st_mode)) throw CliError(fmt::format("--output {}: not a regular file", output));
  if (graph_file::holds_other_data(output)) {
    throw CliError(fmt::format("--output {} exists and is not a saved graph; the build would "
                               "overwrite it. Remove it or choose another --output",
                               output));
  }
}

void run_build(const OkfCommand::Build& c) {
  // Runs before the guarded write begins, so a mistaken output is refused by name before any lease
  // is taken on it.
  check_build_output(c.directory, c.output);
  // Every guard of the write is met before the vault is read, and the lease is kept until the
  // graph is written: a file another process holds open for writing is refused naming the
  // holder (another save of it is waited for), as is one in front of a dead writer's log.
  std::optional<graph_file::GuardedWrite> write;
  // The optional outside the block lets the guard be created under this handler and still live
  // until `write_graph` below.
  try {
    write.emplace(graph_file::GuardedWrite::begin(c.output, {}));
  } catch (const EngineError& e) {
    throw CliError(fmt::format("failed to save {}", c.output), e);
  }
  // The output is the build's own file: one kept inside the vault is never read as part of it.
  okf::BuildOptions options = options_for(c.dialect);
  options.own_files.push_back(c.output);
  auto outcome = okf::build(c.directory, options);
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    // The outer message names the directory and the inner error carries the vault's reason as its
    // cause.
    throw CliError(fmt::format("failed to build {}", c.directory), CliError(failure->message));
  }
  okf::BuildResult built = std::move(std::get<okf::BuildResult>(outcome));
  try {
    write->write_graph(built.graph);
  } catch (const EngineError& e) {
    throw CliError(fmt::format("failed to save {}", c.output), e);
  }
  // A build succeeds whatever its report finds: `okf check` is the command that fails on them.
  write_stderr(okf::report_text(built.report));
  // The report goes to standard error, so standard output holds just this line, and it appears
  // only after the graph has been written.
  write_stdout_line(fmt::format("wrote {}", c.output));
}

void run_export(const OkfCommand::Export& c) {
  const Arc<DirGraph> graph = open_graph_file(c.graph);
  okf::ExportOptions options;
  options.force = c.force;
  options.source_root = c.source_root;
  // With no option given, `options.edge_tables` is left untouched; assigning an empty map would be
  // a different request from not asking.
  if (!c.edge_tables.empty()) {
    std::map<std::string, std::string> tables;
    for (const std::string& value : c.edge_tables) {
      // The first '=' divides the text, so a heading may contain more: "A=B=C" gives type "A" and
      // heading "B=C".
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos) {
        throw CliError(fmt::format(
            "--edge-table {}: expected TYPE=HEADING, as `WORKED_ON_BY=Worked on by`", value));
      }
      const std::string type = value.substr(0, eq);
      const std::string heading = value.substr(eq + 1);
      // A heading of blanks alone is refused, but trimming serves only this test: an accepted
      // heading keeps its spaces.
      if (type.empty() || trim_unicode_white_space(heading).empty()) {
        throw CliError(
            fmt::format("--edge-table {}: both the edge type and the heading are required", value));
      }
      // Overwrites on purpose: when a type is repeated, the last option on the command line
      // decides.
      tables.insert_or_assign(type, heading);
    }
    options.edge_tables = std::move(tables);
  }
  auto outcome = okf::export_vault(*graph, c.directory, options);
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    throw CliError(fmt::format("failed to export to {}", c.directory), CliError(failure->message));
  }
  const okf::ExportReport& report = std::get<okf::ExportReport>(outcome);
  write_stderr(okf::export_report_text(report));
  write_stdout_line(fmt::format("wrote {}", c.directory));
  // The export's report and the "wrote" line are printed first; problems in the report then still
  // fail the command.
  if (!report.ok()) throw ReportedAgentFailure{};
}

// The fingerprint a build would stamp; `graph`, the graph compared with it, is left out as the
// build that wrote it there left its own output out.
std::uint64_t fingerprint_of(const std::string& directory, CliDialect dialect,
                             const std::optional<std::string>& graph = std::nullopt) {
  okf::BuildOptions options = options_for(dialect);
  // A graph kept inside the vault must be left out here just as `run_build` leaves out its output.
  // Otherwise the comparison would cover a file the build did not count.
  if (graph) options.own_files.push_back(*graph);
  auto outcome = okf::fingerprint(directory, options);
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) throw CliError(failure->message);
  return std::get<std::uint64_t>(outcome);
}

void run_status(const OkfCommand::Status& c) {
  const CliDialect obsidian = CliDialect::of(CliDialect::Obsidian);
  if (!c.graph) {
    const std::uint64_t fp = fingerprint_of(c.directory, c.dialect.value_or(obsidian));
    // Padded to 16 digits, the full width of 64 bits, so 255 prints as 00000000000000ff and
    // fingerprints line up.
    write_stdout_line(fmt::format("{:016x}  {}", fp, c.directory));
    return;
  }
  const Arc<DirGraph> graph = open_graph_file(*c.graph);
  // The graph records the vault's name of its dialect; the command line's own codes differ, so
  // the two meet by name.
  std::optional<CliDialect> recorded;
  // A graph without a recorded dialect leaves `recorded` empty, which also skips the conflict test
  // below.
  if (graph->source_dialect) {
    const std::optional<okf::VaultDialect> known = vault::parse_dialect(*graph->source_dialect);
    if (!known) {
      throw CliError(fmt::format(
          "this graph was built with dialect `{}`, which this build of tovlex does not know — it "
          "was written by a newer one. Upgrade tovlex, or rebuild the directory with a dialect "
          "this build has.",
          *graph->source_dialect));
    }
    // Finds the command-line code by parsing each of its names into a vault dialect and comparing
    // the results, since the numeric codes of the two sides cannot be compared.
    for (std::uint8_t i = 0; i < CliDialect::kNames.size(); ++i) {
      if (vault::parse_dialect(CliDialect::kNames[i]) == known) recorded = CliDialect::of(i);
    }
  }
  // A conflict needs both sides: a dialect asked for and one recorded. With either missing there
  // is nothing to contradict.
  if (c.dialect && recorded && c.dialect->code != recorded->code) {
    throw CliError(fmt::format(
        "{} was built with `--dialect {}`, and this asks for `{}` — the same directory read the "
        "other way has a different fingerprint, so there is nothing to compare. Drop `--dialect` "
        "to check it as it was built.",
        *c.graph, recorded->text(), c.dialect->text()));
  }
  // The dialect is taken from the option first, then from the graph, then Obsidian. After the
  // conflict test, the first two agree whenever both are present.
  const std::uint64_t fresh =
      fingerprint_of(c.directory, c.dialect ? *c.dialect : recorded.value_or(obsidian), c.graph);
  // The directory has been fingerprinted by now, so a vault that cannot be read is reported ahead
  // of missing provenance.
  if (!graph->source_fingerprint) {
    throw CliError(fmt::format(
        "{} carries no vault provenance — it was not built from a directory by `tovlex okf "
        "build`, so there is nothing to compare {} against",
        *c.graph, c.directory));
  }
  if (*graph->source_fingerprint == fresh) {
    write_stdout_line(fmt::format("current  {:016x}  {} built from {}", fresh, *c.graph,
                                  graph->source_root.value_or("(unknown)")));
    return;
  }
  write_stdout_line(fmt::format("stale    {:016x} built, {:016x} now  {} vs {}",
                                *graph->source_fingerprint, fresh, *c.graph, c.directory));
  // A stale graph is a failure of the command, so a caller can tell it from a current one without
  // reading the line.
  throw ReportedAgentFailure{};
}

void run_open(const OkfCommand::Open& c) {
  okf::CacheLocation location = okf::CacheLocation::default_location();
  // Only the exact word "none" disables the cache; a location of that name can be given as
  // "./none".
  if (c.cache) location = *c.cache == "none" ? okf::CacheLocation::none() : okf::CacheLocation::at(*c.cache);
  // Worked out separately for the closing message, from the same location and directory that
  // `okf::open` receives.
  const std::optional<std::string> cache = vault::default_graph_path(location, c.directory);
  const std::string label = cache ? *cache : std::string("no cache");
  okf::VaultOptions options;
  options.dialect = vault::parse_dialect(c.dialect.text());
  auto outcome = okf::open(c.directory, options, location, nullptr, EmbedOptions{});
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    throw CliError(fmt::format("failed to open {}", c.directory), CliError(failure->message));
  }
  const okf::OpenOutcome& opened = std::get<okf::OpenOutcome>(outcome);
  // The outcome is either a graph loaded as it was or a fresh build. Only a build has a report, so
  // this return must come before the `BuildResult` is taken out below.
  if (std::holds_alternative<okf::Loaded>(opened)) {
    write_stdout_line(fmt::format("loaded   {}", label));
    return;
  }
  write_stderr(okf::report_text(std::get<okf::BuildResult>(opened).report));
  write_stdout_line(fmt::format("rebuilt  {}", label));
}

}  // namespace

void run_okf_command(const OkfCommand& okf) {
  std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, OkfCommand::Check>) {
          run_check(c);
        } else if constexpr (std::is_same_v<T, OkfCommand::Build>) {
          run_build(c);
        } else if constexpr (std::is_same_v<T, OkfCommand::Export>) {
          run_export(c);
        } else if constexpr (std::is_same_v<T, OkfCommand::Status>) {
          run_status(c);
        } else {
          // The last branch names its type so that a new alternative of the variant stops the
          // build here instead of being passed to `run_open`.
          static_assert(std::is_same_v<T, OkfCommand::Open>);
          run_open(c);
        }
      },
      okf.value);
}

}  // namespace tovlex::cli

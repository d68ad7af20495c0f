/*
 * Brings a graph file up to the newest migration of a directory in a single save.
 * `list_migrations` turns file names into a map ordered by version, and `migrate_graph` compares
 * it with the version stamped in the graph to find what is pending. The pending texts are read and
 * split before the graph is opened for writing; then their statements run in memory, with the
 * version stamp raised after each migration. Success is reported only after the save, so the order
 * of these phases is what makes the run all or nothing.
 */
#include "cli/migrate.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <vector>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "cli/dispatch.h"
#include "cli/shell.h"
#include "cli/statement.h"
#include "cli/statement_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cli {

namespace {

namespace fs = std::filesystem;

// Built from the file name alone: "003_add_index.cypher" gives version 3 and name "add_index". The
// path keeps the directory as it was passed in, so it can be opened directly.
struct Migration {
  std::uint32_t version = 0;
  std::string name;
  fs::path path;
};

// Puts the operation in the message and the system's own text in the cause, so both reach the
// user.
CliError io_error(std::string context, const std::error_code& ec) {
  return CliError(std::move(context), std::runtime_error(ec.message()));
}

// The migrations of `dir` by version; every naming fault is found before the graph is touched.
std::map<std::uint32_t, Migration> list_migrations(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw io_error(fmt::format("cannot read migration directory {}", dir), ec);
  std::map<std::uint32_t, Migration> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw CliError(ec.message());
    const std::string file = it->path().filename().string();
    constexpr std::string_view kSuffix = ".cypher";
    // Other files may sit beside the migrations: a different suffix, or a name that is not UTF-8,
    // is passed over. A file that does end in .cypher must then meet the naming rules or the run
    // stops.
    if (!is_valid_utf8(file) || file.size() < kSuffix.size() ||
        file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const std::string stem = file.substr(0, file.size() - kSuffix.size());
    // Only the first underscore separates, so the name may hold more of them: "2_add_user_index"
    // splits into "2" and "add_user_index".
    const std::size_t underscore = stem.find('_');
    if (underscore == std::string::npos) {
      throw CliError(fmt::format("migration {} must be named <version>_<name>.{}", file, "cypher"));
    }
    const std::string version_text = stem.substr(0, underscore);
    std::uint32_t version = 0;
    // `from_chars` takes neither a sign nor leading blanks, while leading zeros are fine. It also
    // stops quietly at the first non-digit, which is why the end pointer is checked too: "12a"
    // would otherwise pass as 12.
    const auto r = std::from_chars(version_text.data(), version_text.data() + version_text.size(),
                                   version);
    if (version_text.empty() || r.ec != std::errc{} ||
        r.ptr != version_text.data() + version_text.size()) {
      // The cause is chosen in this order because an empty text also fails as an invalid number.
      // "4294967296" is one past the 32-bit range and reports too large; "12a" has no error code
      // and falls through to the invalid digit.
      const char* why = version_text.empty() ? "cannot parse integer from empty string"
                        : r.ec == std::errc::result_out_of_range
                            ? "number too large to fit in target type"
                            : "invalid digit found in string";
      throw CliError(fmt::format("migration {} must start with an integer version, got {} "
                                 "(expected <version>_<name>.{})",
                                 file, version_text, "cypher"),
                     std::runtime_error(why));
    }
    if (version == 0) {
      throw CliError(fmt::format("migration {} declares version 0, which is reserved for the "
                                 "unversioned baseline — migrations start at 1",
                                 file));
    }
    Migration m{version, stem.substr(underscore + 1), it->path()};
    // Duplicates are found by number, not by spelling, so "1_a.cypher" and "001_b.cypher" collide.
    if (const auto seen = out.find(version); seen != out.end()) {
      throw CliError(fmt::format(
          "migrations {} and {} both declare version {} — renumber one so the order is "
          "unambiguous",
          seen->second.name, m.name, version));
    }
    // The map's key order is the order of application. It is numeric, so 10 follows 9, and does
    // not depend on the order in which the directory lists its files.
    out.emplace(version, std::move(m));
  }
  return out;
}

// Loads one migration as text. A read failure and invalid UTF-8 both end in an empty optional with
// `failure` filled, so one throw covers the two.
std::string read_migration(const Migration& m) {
  const std::string shown = m.path.string();
  std::string failure;
  std::optional<std::string> text = read_input_file(shown, failure);
  if (text && !is_valid_utf8(*text)) {
    text.reset();
    failure = std::string(kNotUtf8Text);
  }
  if (!text) {
    throw CliError(fmt::format("cannot read migration {}", shown), std::runtime_error(failure));
  }
  // The size difference is the length of the mark: 103 bytes that shrink to 100 lose their first
  // 3, and a text without a mark loses none.
  text->erase(0, text->size() - without_byte_order_mark(*text).size());
  return std::move(*text);
}

// A statement as a failure names it: whole when short, else its first 120 characters and "…"
// (a statement of hundreds of megabytes is no message, and copying it may not fit).
std::string shown_statement(std::string_view statement) {
  constexpr std::size_t kShown = 120;
  std::size_t at = 0;
  for (std::size_t chars = 0; at < statement.size() && chars < kShown; ++chars) {
    // Advancing by whole sequences keeps the cut from splitting a character. The minimum of 1
    // guarantees progress should the length come back as 0.
    at += std::max<std::size_t>(1, utf8_sequence_length(statement.substr(at)));
  }
  // A statement of exactly 120 characters ends here and is shown whole, without the ellipsis.
  if (at >= statement.size()) return std::string(statement);
  return std::string(statement.substr(0, at)) + "…";
}

void migrate_graph(const CliCommand::Migrate& c) {
  const std::map<std::uint32_t, Migration> migrations = list_migrations(c.directory);
  // This first look serves the plan and the dry run. Only the number is kept, and it is checked
  // again once the graph is open for writing.
  const std::uint32_t current = open_graph_file(c.graph)->user_schema_version;
  // Version 0 is the unversioned baseline, which no file may declare, so it is exempt from the
  // lookup.
  if (current != 0 && !migrations.contains(current)) {
    std::string found;
    for (const auto& [version, m] : migrations) {
      if (!found.empty()) found += ", ";
      found += std::to_string(version);
    }
    if (found.empty()) found = "none";
    throw CliError(fmt::format(
        "the graph is stamped at user-schema version {}, but no migration here declares that "
        "version (found: {}). This migration set did not produce this graph — check that you "
        "passed the right directory, and that no applied migration has been deleted.",
        current, found));
  }
  // The pointers refer to entries of `migrations`, which is const and outlives them. Pending means
  // a version above the stamp: with files 1, 2 and 3 and a stamp of 1, files 2 and 3 run. A file
  // added later with a number below the stamp counts as already applied.
  std::vector<const Migration*> pending;
  for (const auto& [version, m] : migrations) {
    if (version > current) pending.push_back(&m);
  }
  std::string plan = fmt::format("{} at user-schema version {}: {} already applied, {} pending\n",
                                 c.graph, current, migrations.size() - pending.size(),
                                 pending.size());
  // The width of three only pads: 7 is shown as 007, while 1234 keeps its four digits.
  for (const Migration* m : pending) plan += fmt::format("  {:03}_{}\n", m->version, m->name);
  write_stdout(plan);
  if (pending.empty()) {
    write_stdout("nothing to do\n");
    return;
  }
  if (c.dry_run) {
    write_stdout("dry run — nothing applied\n");
    return;
  }
  // Every pending migration is read before the graph is locked: one that cannot be read stops
  // the run with the file untouched.
  std::vector<std::vector<std::string>> texts;
  // `texts` runs parallel to `pending`: entry k holds the statements of migration k, and the apply
  // loop relies on that.
  texts.reserve(pending.size());
  for (const Migration* m : pending) {
    // The refusals thrown inside this block are caught below as well, so they too gain the words
    // that nothing was applied.
    try {
      const std::string text = read_migration(*m);
      // The run stops before anything is applied when a migration's statements cannot be told
      // apart, or it holds none: stamping its version would say it ran.
      if (const std::size_t lines = unended_statement_lines(text); lines > 1) {
        throw CliError(fmt::format("migration {:03}_{}: {}", m->version, m->name,
                                   unended_lines_refusal(lines)));
      }
      texts.push_back(split_statements(text));
      if (texts.back().empty()) {
        throw CliError(fmt::format(
            "migration {:03}_{} holds no statement (only blank lines and comments); give it its "
            "statements, each ended by ';'",
            m->version, m->name));
      }
    } catch (const std::bad_alloc&) {
      throw CliError(fmt::format("migration {}: {} — nothing was applied", m->path.string(),
                                 kFileOutOfMemoryText));
    } catch (const CliError& e) {
      throw CliError(fmt::format("{} — nothing was applied", e.text()));
    }
  }
  OpenedForCommand opened = open_graph_for_write(c.graph, std::nullopt);
  // Another run may have saved between the first look and this open. `pending` was worked out from
  // the old stamp, so going on could apply a migration twice.
  if (opened.graph->user_schema_version != current) {
    throw CliError(fmt::format("{} moved from user-schema version {} to {} while this run was "
                               "starting — re-run to migrate from the new version",
                               c.graph, current, opened.graph->user_schema_version));
  }
  // Everything happens in memory and is saved once at the end: a failure anywhere leaves the
  // file as it was. What was applied is reported once it is saved.
  const std::string unmoved =
      fmt::format("nothing was applied; {} stays at user-schema version {}", c.graph, current);
  std::string applied;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const Migration* m = pending[k];
    const std::vector<std::string>& statements = texts[k];
    for (std::size_t i = 0; i < statements.size(); ++i) {
      try {
        (void)execute_write_statement(opened.graph, statements[i], StatementOptions{});
      } catch (const InternalError&) {
        throw;
      } catch (const std::exception& e) {
        // An engine error has its own display text and running out of memory a fixed one; other
        // exceptions give what they carry. `InternalError` is rethrown by the earlier handler,
        // which must stay first or this one would take it.
        const std::string cause =
            dynamic_cast<const EngineError*>(&e)  ? static_cast<const EngineError&>(e).display()
            : dynamic_cast<const std::bad_alloc*>(&e) ? std::string(kOutOfMemoryText)
                                                      : std::string(e.what());
        // Statements are counted from 1 for the reader, so index 0 of 4 is reported as "statement
        // 1 of 4".
        throw CliError(fmt::format("migration {:03}_{} failed at statement {} of {}: {}",
                                   m->version, m->name, i + 1, statements.size(),
                                   shown_statement(statements[i])),
                       std::runtime_error(fmt::format("{} — {}", cause, unmoved)));
      }
    }
    // The stamp moves only after the migration's last statement has succeeded. Setting the field
    // does not tell the backend anything, so the new version is also recorded there as a change of
    // its own.
    DirGraph& graph = prepare_graph_for_write(opened.graph);
    graph.user_schema_version = m->version;
    record_change(graph.backend, wal::SchemaVersion{m->version});
    applied += fmt::format("applied {:03}_{} ({} statement(s)) — now at version {}\n", m->version,
                           m->name, statements.size(), m->version);
  }
  try {
    save_loaded_graph(opened.graph, opened.state);
  } catch (const CliError& e) {
    // The in-memory graph already carries the new version at this point, so the message takes the
    // version from `current`, which still describes the file.
    throw CliError(fmt::format("{} — {}", e.text(), unmoved));
  }
  write_stdout(applied);
  write_stdout(fmt::format("saved {} at user-schema version {}\n", c.graph,
                           opened.graph->user_schema_version));
}

}  // namespace

// Catches the allocation failures that the narrower handlers inside do not. Those handlers have
// already turned theirs into a `CliError`, which passes through here with its more precise
// message.
void run_migrate(const CliCommand::Migrate& c) {
  try {
    migrate_graph(c);
  } catch (const std::bad_alloc&) {
    // At any step: the file is only ever written by the one save at the end.
    throw CliError(fmt::format("migrate {}: {} — nothing was applied", c.graph, kOutOfMemoryText));
  }
}

}  // namespace tovlex::cli

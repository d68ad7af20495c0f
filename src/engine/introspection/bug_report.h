// Bug reports filed by users and agents into a Markdown file ("reported_bugs.md" unless the
// caller names another), newest first below the file's title.
//
// The four texts come from agents and land in a file meant to be rendered, so each is cleaned
// first: markup tags, control characters and "javascript:" links removed and code fences
// defused, repeated until nothing changes (one pass would let "<<b>script>" re-form a tag).
// The file is replaced whole through a temporary sibling and a rename, under an advisory lock
// on its directory, so a crash or a second reporter never loses the reports already filed; a
// file that exists but cannot be read as UTF-8 text is left as it is and the report fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/util/clock.h"

namespace tovlex::introspection {

inline constexpr std::string_view kBugReportDefaultPath = "reported_bugs.md";
inline constexpr std::string_view kBugReportTitle = "# Tovlex Bug Reports";
// Characters kept of one text; the rest is cut without a mark.
inline constexpr std::size_t kReportTextMaxChars = 10000;

// One text cleaned for the report file.
std::string sanitize_report_text(std::string_view text);

// The report section of the four cleaned texts, stamped "{timestamp} | Tovlex v{version}".
std::string render_bug_report_section(std::string_view stamp, std::string_view query,
                                      std::string_view result, std::string_view expected,
                                      std::string_view description);

// "%Y-%m-%d %H:%M:%S UTC" of `t`.
std::string bug_report_timestamp(WallClock::time_point t);

struct BugReportOutcome {
  bool saved = false;
  // "Bug report saved to {path}" or "Failed to write bug report: {reason}".
  std::string message;
};

// Files one report at the top of the file at `path` (default "reported_bugs.md"), stamped with
// the engine's clock, or with `now` when given.
BugReportOutcome write_bug_report(std::string_view query, std::string_view result,
                                  std::string_view expected, std::string_view description,
                                  const std::optional<std::string>& path,
                                  std::optional<WallClock::time_point> now = std::nullopt);

}  // namespace tovlex::introspection

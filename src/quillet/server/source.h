// The source tools' working half: listing a directory of the source roots as a tree, reading a
// file of the roots (sliced, filtered, cut, or at a git revision; streamed, so that only the
// slice is held) and searching every file of the roots. Every operation answers with a text;
// failures are texts beginning with "Error".
//
// Containment: every working-tree read stays inside the roots, judged on canonical paths afresh
// on every call. A read also checks the file it actually opened, so a path component swapped
// for a symbolic link between the check and the open cannot lead outside. A read at a git
// revision is held to the root's own subtree of that revision. Environment files (.env, .envrc and
// their variants, see env::is_env_file, and the files the server loaded its environment from)
// are neither read, listed nor searched, the files of a `.git` folder (remote URLs with their tokens) are not read, and a path
// holding a NUL byte is refused rather than cut short. The folders a disk graph's writer keeps
// inside the graph's directory (see is_graph_writer_folder) are as good as outside the roots:
// neither they nor their files are listed, searched or read, whichever process holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/response_budget.h"
#include "quillet/server/tool_args.h"

namespace tovlex::quillet::source {

using Roots = std::vector<std::string>;

// The refusal of a `list_source` path that no directory can have (it holds a NUL byte), or none.
std::optional<std::string> listing_path_refusal(const std::string& path);

// The canonical directory `list_source` lists for `path`, or none when it does not exist or
// lies outside every root. "." (and the empty path) is the primary root.
std::optional<std::string> resolve_listing_dir(const std::string& path, const Roots& roots);

// The listing of `dir` (canonical) with paths shown relative to `primary_root` as configured.
std::string list_source_tree(const std::string& dir, const std::string& primary_root,
                             const ListSourceArgs& args);

// The canonical path of an existing file or directory inside the roots, or none (also for an
// environment file, see env::is_env_file).
std::optional<std::string> resolve_in_root(const std::string& path, const Roots& roots);

// How large a source tool's answer may be: `text_bytes` of text, measured as it travels (in a
// JSON string, escapes counted), to keep the whole answer within the response budget of
// `budget` bytes. An answer past it is cut, and the cut says how large the file is and which
// arguments read the rest; the tool never hands the rest out in the same answer.
struct AnswerCap {
  std::uint64_t text_bytes = 0;
  std::uint64_t budget = 0;
};

// The answer cap of a call under `options` ("full" mode: the retention capacity's half), with
// `reserved` bytes of the answer taken by what is appended to the text.
AnswerCap answer_cap_for(const ResponseOptions& options, std::uint64_t reserved);

// The bytes of `text` as a JSON string's contents (escapes counted).
std::uint64_t json_text_size(std::string_view text);

// The longest start of `text` (whole characters) whose JSON size is at most `room`.
std::size_t json_fit(std::string_view text, std::uint64_t room);

// The text of `read_source`, cut at `cap` when given.
std::string read_at_rev(const ReadSourceArgs& args, const Roots& roots,
                        std::optional<AnswerCap> cap = std::nullopt);

// Cuts `text` at `max_chars` bytes (never inside a character) and appends the note.
void truncate_to_max_chars(std::string& text, std::optional<std::uint64_t> max_chars,
                           std::uint64_t match_total);

struct GrepOptions {
  std::optional<std::uint64_t> max_results;  // none: unlimited
  std::optional<std::string> glob;
  std::uint64_t context = 0;
  bool case_insensitive = false;
  std::optional<AnswerCap> cap;  // none: the answer is not cut
};

// The text of `grep`: matching lines (and context lines) of every file of the roots that the
// hidden-file and ignore-file filters let through.
std::string grep_roots(const Roots& roots, const std::string& pattern, const GrepOptions& options);

}  // namespace tovlex::quillet::source

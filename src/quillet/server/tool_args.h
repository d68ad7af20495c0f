// The argument records of the framework's built-in tools and their readers.
//
// Each record is read from a tool call's arguments object: members are matched by exact key,
// members a record does not name are skipped, null is accepted only where a member admits it
// (and then means absent), unsigned integers refuse negatives, fractions and strings. The first
// violation stops the reading with the reader's message ("missing field `file_path`",
// "invalid type: string \"x\", expected usize", ...); no partial record comes out.
//
// The same field tables give each record's JSON Schema (draft 2020-12), built once per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quillet/workspace/revs.h"

namespace tovlex::quillet {

using Json = nlohmann::json;

// A refusal of an argument reader; what() is the bare reader message.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ListSourceArgs {
  std::string path = ".";
  std::uint64_t depth = 1;
  std::optional<std::string> glob;
  bool dirs_only = false;
  bool operator==(const ListSourceArgs&) const = default;
};

struct ReadSourceArgs {
  std::string file_path;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
  std::optional<std::string> grep;
  std::optional<std::uint64_t> grep_context;
  std::optional<std::uint64_t> max_matches;
  std::optional<std::uint64_t> max_chars;
  std::optional<std::string> rev;
  bool operator==(const ReadSourceArgs&) const = default;
};

struct RepoManagementArgs {
  std::optional<std::string> name;
  bool delete_ = false;  // the member "delete"
  bool update = false;
  bool force_rebuild = false;
  std::optional<RevsRequest> revs;
  bool operator==(const RepoManagementArgs&) const = default;
};

// The grep tool caps its matches at this many when `max_results` is not given.
inline constexpr std::uint64_t kGrepDefaultMaxResults = 50;

struct GrepArgs {
  std::string pattern;
  std::optional<std::string> glob;
  std::uint64_t context = 0;
  std::optional<std::uint64_t> max_results;  // null and absence alike: the default cap
  bool case_insensitive = false;
  bool operator==(const GrepArgs&) const = default;
};

struct PingArgs {
  std::optional<std::string> message;
  bool operator==(const PingArgs&) const = default;
};

struct GithubApiArgs {
  std::string path;
  std::optional<std::string> repo_name;
  std::optional<std::uint64_t> truncate_at;
  bool operator==(const GithubApiArgs&) const = default;
};

struct SetRootDirArgs {
  std::string path;
  std::optional<RevsRequest> revs;
  bool operator==(const SetRootDirArgs&) const = default;
};

struct GithubIssuesArgs {
  std::optional<std::uint64_t> number;
  std::optional<std::string> repo_name;
  std::optional<std::string> query;
  std::string kind = "all";
  std::string state = "open";
  std::optional<std::string> sort;
  std::uint64_t limit = 20;
  std::optional<std::string> labels;
  std::optional<std::string> element_id;
  std::optional<std::string> lines;
  std::optional<std::string> grep;
  std::optional<std::uint64_t> context;
  bool refresh = false;
  bool operator==(const GithubIssuesArgs&) const = default;
};

struct ScreenStargazersArgs {
  std::optional<std::string> repo;
  std::optional<std::string> users;
  std::optional<std::string> preset;
  std::optional<std::string> rank_by;
  std::optional<std::uint64_t> top;
  std::optional<std::uint64_t> min_keywords;
  std::optional<std::string> active_since;
  bool adopters_only = false;
  bool stack_only = false;
  std::optional<std::string> keywords;
  std::optional<std::string> stack;
  std::optional<std::uint64_t> max_stargazers;
  std::optional<std::string> element_id;
  bool refresh = false;
  bool operator==(const ScreenStargazersArgs&) const = default;
};

struct SkillArgs {
  std::string name;
  bool operator==(const SkillArgs&) const = default;
};

// The readers. `arguments` is the call's arguments object; a null `arguments` means the call
// had none: a required string then reads as empty and everything else takes its default (the
// source tools pass an empty object instead, so their required members are still demanded).
// Throw ArgumentError.
ListSourceArgs read_list_source_args(const Json& arguments);
ReadSourceArgs read_read_source_args(const Json& arguments);
RepoManagementArgs read_repo_management_args(const Json& arguments);
GrepArgs read_grep_args(const Json& arguments);
PingArgs read_ping_args(const Json& arguments);
GithubApiArgs read_github_api_args(const Json& arguments);
SetRootDirArgs read_set_root_dir_args(const Json& arguments);
GithubIssuesArgs read_github_issues_args(const Json& arguments);
ScreenStargazersArgs read_screen_stargazers_args(const Json& arguments);
SkillArgs read_skill_args(const Json& arguments);

// A revisions request: a non-negative integer is Count, an array of strings List; anything else
// fails with "data did not match any variant of untagged enum RevsRequest".
RevsRequest read_revs_request(const Json& value);

// The records' generated schemas, keyed by record name ("GrepArgs", ..., "SkillArgs"): draft
// 2020-12, "title" the record name, "$defs" only where `RevsRequest` is used, "description"
// only for SkillArgs. Built once per thread; an unknown name fails an internal check.
const Json& generated_args_schema(std::string_view record);

}  // namespace tovlex::quillet

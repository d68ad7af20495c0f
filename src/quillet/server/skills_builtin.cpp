// The framework's own methodology documents, one per source or workspace tool. They describe the
// tools as they are registered here (argument names, defaults, caps); a document that disagreed
// with its tool would mislead every agent that loads it, so the tests check the arguments each
// one names against the tool's schema.
#include "quillet/server/skills.h"

namespace tovlex::quillet {
namespace {

// The raw string passes backslashes through untouched, so `\bname\s*\(` reaches the agent as
// written; in an ordinary literal `\b` would become a backspace character. The text ends at the
// first `)md"`, so that sequence can't appear in the body, while plain quotes can. The opening
// `---` directly follows the parenthesis because a line break there would put an empty line ahead
// of the front matter. The `name` value has to equal the key paired with this constant in
// framework_skill_documents(). The prose also uses `context` and `case_insensitive`, which
// `references_arguments` doesn't list, so search the body too when an argument changes.
constexpr const char* kGrep = R"md(---
name: grep
description: >-
  Regex text search across the configured source roots, with file-glob scoping and result
  caps. SKIP grep as a first move for structural questions when a code graph or structural
  index is active for this source root: definitions, callers, callees, implementations and
  symbols by name are graph queries, answered exactly and without false hits. Also SKIP
  single-file reads (use read_source) and directory-layout questions (use list_source).
  TRIGGER for literal text that no graph indexes: error-message strings, log lines, comments,
  config keys, string literals, TODO/FIXME markers, license headers — or, only when NO
  structural index is available for this source root, symbol/definition/call-site sweeps as a
  fallback.
applies_to:
  quillet: ">=0.3.35"
references_tools:
  - grep
references_arguments:
  - grep.pattern
  - grep.glob
  - grep.max_results
auto_inject_hint: true
delivery: lazy
---
# `grep` methodology

## Doctrine first

Structural questions belong to the graph tools. When the server also serves a code graph of
this source root, ask it for definitions, callers, implementations, imports and symbols by
name: it answers from parsed code, so it never confuses a definition with a comment that
mentions the name, and it never misses a call split over two lines. `grep` is for text that
no index holds, and for a quick sweep when there is no index at all.

## Overview

`grep` reads every file under the configured source roots line by line, skipping hidden and
ignored files, and reports each matching line with its path and line number. The pattern is a
regular expression in RE2 syntax: matching takes linear time, and look-around and
back-references do not exist. Results are capped; the cap is the first lever when an answer
is too large.

## Quick reference

| Task | Approach |
|---|---|
| Find where an error message is raised | `pattern` = a distinctive fragment of the message, regex characters escaped |
| Find a config key | `pattern` = `\bkey_name\b`, `glob` = `"*.yaml"` or `"*.toml"` |
| Find TODO/FIXME markers | `pattern` = `TODO|FIXME`, `glob` scoped to the language |
| Find a string literal | `pattern` = the literal with its quote, e.g. `"retry_after"` |
| Symbol sweep without a graph | `pattern` = `\bname\s*\(` for calls, `(def|fn|func)\s+name\b` for definitions |
| Count how widespread something is | a small `max_results` first, then widen |
| Mixed case in the corpus | `case_insensitive=true` instead of `[Aa]`-style classes |

## Choosing a pattern

- Anchor on the most specific part of what you look for. A rare word of an error message beats
  the whole message, which may be built from pieces at run time.
- Use word boundaries (`\b`) around identifiers, or `id` also matches `width` and `valid`.
- Escape regex characters that you mean literally: `.`, `(`, `)`, `[`, `]`, `{`, `}`, `*`,
  `+`, `?`, `|`, `^`, `$` and `\`. A search for `foo.bar(` needs `foo\.bar\(`.
- Alternation (`a|b`) searches for several spellings in one call; prefer it to several calls.
- Look-around (`(?=...)`, `(?<!...)`) and back-references (`\1`) are refused by RE2: the
  tool answers with an invalid-pattern error. Split such a search into two patterns, or
  search wider and filter the lines yourself.

## Scoping with globs

`glob` filters file paths, e.g. `"*.py"` or `"src/**/*.rs"`. Scope early: a search of one
language's files is faster and its results are easier to read. A leading `!` negates the glob:
`"!*_test.go"` searches everything but the tests, `"!vendor/**"` leaves out vendored files. Braces select several extensions at once:
`"*.{c,h}"`.

## Reading results

Each match is a line of the form `path:line:matched-line`; with `context`, the surrounding lines
follow the form `path-line-text`, so matches and context are told apart at a glance. The path is
relative to the source root it was found in. To understand
a match, move to `read_source` with a window of 10 to 20 lines around the reported line
(`start_line` = line - 10, `end_line` = line + 10) instead of re-running `grep` with a large
`context`: the window shows the enclosing function or block, and it costs one small call.

## The result cap

`max_results` caps the number of matches; its default is 50. When the cap is reached the
answer ends with a note that more matches exist. Then narrow the search (a more specific
pattern, a tighter glob) rather than lifting the cap: a few hundred matching lines are rarely
read with care. Pass `max_results` explicitly when you need a count or a complete sweep, and
`max_results=null` only when you really want every match; large answers come back as a bounded
preview that can be expanded.

## Common pitfalls

- Grepping for a symbol when a code graph is available: slower, noisier and incomplete
  (aliases, re-exports, calls across lines).
- Unescaped dots and parentheses: `config.get(` matches far more than intended, or fails.
- Searching the whole tree for a word that is everywhere (`error`, `data`): add a boundary, a
  neighbouring word, or a glob.
- Re-running with growing `context` to read around a match: use `read_source` with a window.
- Forgetting case: identifiers in different languages use different cases; use
  `case_insensitive=true` when unsure.

## When another tool serves better

- Definitions, callers, implementations, imports: the graph tools, when a code graph is served.
- One known file: `read_source`, optionally with its own `grep` argument to filter in the file.
- Which files and directories exist: `list_source`.
)md";

constexpr const char* kReadSource = R"md(---
name: read_source
description: >-
  Read source files from the configured source roots, with optional line slicing and in-file
  regex filtering. TRIGGER when you know the path to read, when you slice a line window around
  a match that grep reported, when you extract one section of a long file, or when you filter
  a file by a pattern to see only the lines that matter. Paths are confined to the source
  roots: `..`, absolute paths and symbolic links that leave the roots are rejected. Also
  TRIGGER when the user names a file. SKIP for locating files or text across the tree (use
  grep), for directory layout (use list_source), and for binary artefacts or large logs.
applies_to:
  quillet: ">=0.3.35"
references_tools:
  - read_source
references_arguments:
  - read_source.file_path
  - read_source.start_line
  - read_source.end_line
  - read_source.grep
  - read_source.grep_context
  - read_source.max_chars
  - read_source.rev
auto_inject_hint: true
delivery: lazy
---
# `read_source` methodology

## Overview

`read_source` returns the lines of one file of the configured source roots. Without options it
returns the whole file; slicing, filtering and a character cap keep the answer to the part you
need. With `rev` it reads the file as it was at a git revision instead of the working tree.

## Quick reference

| Task | Approach |
|---|---|
| Read a small file | `file_path` only |
| Look around a grep match at line L | `start_line` = L - 10, `end_line` = L + 10 |
| Read one function of a long file | find its line with grep (or the graph), then slice |
| See only the lines about a topic | `grep` = a pattern, `grep_context` = 2 or 3 |
| Skim the start of a large file | `end_line` = 80, or `max_chars` = a few thousand |
| Compare a file across releases | the same `file_path` with `rev` = each tag |

## Path semantics

- `file_path` is relative to the source roots; the roots are tried in order and the first that
  holds the file answers.
- The path must stay inside the roots: `..` segments, absolute paths and symbolic links that
  lead outside are rejected with an error instead of being read.
- Use the path exactly as `grep` or `list_source` printed it; both print root-relative paths.

## Slicing

`start_line` and `end_line` are 1-based and inclusive. Either may be given alone: from a line
to the end, or from the start to a line. A window of 20 to 40 lines is usually enough to see a
whole function with its signature. Prefer several small windows over one huge read: each answer
stays readable, and nothing is cut by the response budget.

## In-file filtering

`grep` keeps only the lines that match its regular expression (RE2 syntax), each with
`grep_context` lines before and after it; overlapping windows are merged. `max_matches` caps
how many matches are kept. This is the tool for "where in this file is X handled" once the file
is known; across files use the `grep` tool instead.

## Reading a past revision

`rev` names a tag, branch or commit; the file is read through git at that revision, and all
other options (slicing, filtering, the cap) apply to that content unchanged. The active source
root must be a git repository. A file that did not exist at that revision answers with an
error text; check the revision name with the user or the repository's tags before guessing.

## Output sizing

`max_chars` caps the answer in characters. Whole files above a few hundred lines should be read
in slices: an answer over the response budget comes back as a bounded preview, which can be
expanded, but a targeted slice is cheaper and clearer. Never read generated files, lock files,
minified bundles or logs whole.

## Common pitfalls

- Reading a whole large file to find one function: slice instead, after locating it.
- Guessing paths: confirm them with `list_source` first, or take them from a `grep` result.
- Slicing with a stale line number after the file changed: search again, then slice.
- Reading the working tree when the question is about a release: pass `rev`.

## Common patterns

- grep → read_source: search the tree, then read a window around the best match.
- Outline first: read the first 60 lines (imports, module doc, top-level declarations), then
  slice the parts you need.
- Topic filter: `grep` = `retry|backoff` with `grep_context` = 3 to see all retry handling of
  one file at once.
- Release diff: read the same slice at two `rev` values and compare.

## When another tool serves better

- You do not know which file: `grep` (text) or the graph tools (symbols).
- You need the directory layout: `list_source`.
- Binary files, archives, images and large logs: not suited for line-based reading.
)md";

// Path resolution is worded differently here on purpose of meaning: this text resolves `path`
// against the first source root only, while the read_source document tries the roots in order.
// With two roots, a file held only by the second can be read by its path yet not be found by
// listing its directory, so don't merge the two descriptions. `>-` folds the description into one
// line joined by spaces and drops the final line break; its continuation lines must stay indented
// or the YAML block ends early. `glob` and `dirs_only` are described in the body but aren't in
// `references_arguments`.
constexpr const char* kListSource = R"md(---
name: list_source
description: >-
  List directory contents under the configured source roots in tree format, with optional
  depth control. TRIGGER for a first-contact survey of a repository, to confirm that a path
  exists before read_source or grep, to drill into one subdirectory, to spot layout
  conventions (where tests, docs, generated code and configuration live), and when you notice
  yourself wandering through read_source calls to find files. SKIP for search by content (use
  grep with a glob), for reading files (use read_source) and for symbol-graph navigation (use
  the graph query tool).
applies_to:
  quillet: ">=0.3.35"
references_tools:
  - list_source
references_arguments:
  - list_source.path
  - list_source.depth
auto_inject_hint: true
delivery: lazy
---
# `list_source` methodology

## Overview

`list_source` shows what a directory of the source roots holds. `path` is resolved against the
first source root ("." lists the root itself); `depth` 1 gives a flat listing and 2 or more a
tree; `glob` filters entry names; `dirs_only=true` shows directories only. Hidden entries are
left out. Paths that resolve outside the source roots are refused.

## When to list

- First contact with a repository: list the root at depth 2 to see its top-level layout, then
  decide where to look.
- Before reading: confirm that a path you were given or that you guessed exists, instead of
  sending read_source calls that fail.
- Before searching: find the directory that holds the code of interest, then scope `grep` with
  a glob to it.
- When a convention matters: where tests live, where generated code sits, whether docs and
  examples exist.

## Quick reference

| Task | Approach |
|---|---|
| Survey a new repository | `path` = ".", `depth` = 2 |
| Map the directory structure only | `dirs_only=true`, `depth` = 3 |
| Find the test files of a package | `path` = the package, `glob` = `"test_*"` or `"*_test.*"` |
| Confirm one file exists | `path` = its directory, `depth` = 1 |
| Drill into a large subtree | list it at depth 1, then go one level at a time |

## Depth control

Depth multiplies the output. Depth 1 or 2 is right for most questions; depth 3 and beyond on a
large repository gives thousands of lines that no one reads and that come back as a preview.
Prefer drilling: list a directory at depth 1 or 2, choose the subdirectory, list it. Combine
`dirs_only=true` with a larger depth to see the shape of a tree without its files.

## Filtering

- `glob` keeps the entries whose names match it, e.g. `"*.md"` for documentation or
  `"*_test.*"` for tests. It filters names, not contents: to find files by what they say, use
  `grep` with a glob.
- `dirs_only=true` drops the files and keeps the directory skeleton. Together with a depth of
  3 it shows the shape of a large tree in a few dozen lines.
- A glob that does not compile is ignored (the listing is then unfiltered) and the server logs
  it; check the pattern when a filtered listing looks too long.

## Paths and refusals

`path` is relative to the first source root; "." is the root itself, and a subdirectory is
named as `grep` and `list_source` print it (e.g. `"src/parser"`). A path that climbs out of the
source roots (with `..` or through a symbolic link) is refused with an error text that says it
resolves outside the configured source roots. A path that does not exist, or that names a file
rather than a directory, answers with an error text too: list its parent instead.

## Reading the tree output

Entries are shown relative to the listed directory, indented by level in tree mode. An empty directory answers that it has no entries; a path that
does not exist or is not a directory answers with an error text, not an exception. Names shown
are the ones to pass to `read_source` (joined with the listed path) and to use in `grep` globs.

## Common patterns

- Survey → scope → search: list the root, pick the source directory, grep with a glob there.
- Survey → read: list a package, then read its entry point and its README.
- Layout check before a change: list the directory to see sibling files and naming.
- Where do tests live? List the root at depth 2 with `dirs_only=true`, then list the test
  directory at depth 1 with a glob for the test file pattern.
- Monorepo orientation: list the root at depth 1, then each package directory at depth 2;
  read each package's manifest (package.json, Cargo.toml, pyproject.toml) with read_source.

## When another tool serves better

- Finding files by what they contain: `grep` with a `glob`.
- Reading a file: `read_source`.
- Navigating symbols, modules and their relations: the graph query tool, when a code graph is
  served.
)md";

// `applies_when` names the tool itself, tying the document to a tool that, by its own description,
// is registered only with the manifest setting and a token; the grep, read_source and list_source
// documents carry no such gate. Mode precedence is easy to misread in the numbered list: `query`
// wins over `number`, so a call with `number=123` and `query="timeout"` is a SEARCH and 123 is
// ignored. The drill-down is the opposite case, as `element_id` needs `number` beside it. Defaults
// such as `limit` 20 and `state` "open" are plain text here and don't follow a change in the tool.
constexpr const char* kGithubIssues = R"md(---
name: github_issues
description: >-
  Search, list, or fetch GitHub issues, pull requests, and Discussions, with smart compaction
  and drill-down via element_id. TRIGGER when the user gives an issue or PR number (FETCH with
  `number`), asks to find issues or discussions about a topic (SEARCH with `query`), or wants
  the recent or open items of the repository (LIST, no arguments); and to drill into collapsed
  elements of a fetched item (code blocks, patches, long comments, overflow) with `element_id`.
  The tool registers only when the manifest sets `builtins.github` to true and a
  `GITHUB_TOKEN` or `GH_TOKEN` is reachable at boot. SKIP for commits, branches, releases and
  repository metadata (use github_api), for reading the code an issue touches (use
  read_source), and for writing to issues: the tool is read-only.
applies_to:
  quillet: ">=0.3.35"
applies_when:
  tool_registered: github_issues
references_tools:
  - github_issues
references_arguments:
  - github_issues.number
  - github_issues.query
  - github_issues.kind
  - github_issues.state
  - github_issues.element_id
  - github_issues.lines
  - github_issues.grep
  - github_issues.refresh
auto_inject_hint: true
delivery: lazy
---
# `github_issues` methodology

## Overview

`github_issues` reads the issue tracker of a GitHub repository: issues, pull requests and
Discussions. The repository is the active one of the workspace unless `repo_name="org/repo"`
names another for one call. It works in three modes, chosen by the arguments, plus a drill-down
into elements of an item fetched before.

## Mode decision tree

1. Do you have a number? FETCH: `number=N`. Works for issues, PRs and Discussions alike.
2. Do you have a topic, an error text or a name? SEARCH: `query="..."`, searched across issues,
   PRs and Discussions. `number` is ignored when `query` is set.
3. Neither? LIST: no arguments gives the open items, newest first.

Narrow SEARCH and LIST with `kind` ("issue", "pr", "discussion" or "all", the default) and
`state` ("open", the default, "closed" or "all"). `limit` caps the count (default 20);
`labels` is a comma-separated filter such as "bug,P0"; `sort` chooses the order.

## Quick reference

| Task | Approach |
|---|---|
| Read issue 123 | `number=123` |
| Is this bug known? | `query="<distinctive error text>"`, `state="all"` |
| Open PRs | `kind="pr"` |
| Closed discussions about a feature | `query="feature"`, `kind="discussion"`, `state="closed"` |
| The patch of a PR | FETCH the PR, then `element_id` of its patch placeholder |
| Lines 40-60 of a collapsed code block | `number`, `element_id="cb_1"`, `lines="40-60"` |
| Find a word inside a long comment | `number`, `element_id="comment_3"`, `grep="timeout"` |

## FETCH and compaction

A fetched item is compacted so that its overview fits the answer: big code blocks, patches,
long comments and whatever does not fit become placeholders such as `cb_N`, `patch_N`,
`comment_N` and `overflow`, each listed with its size. Read the overview first; then drill:

- `element_id` (with the same `number`) returns one element from the cache, without a new
  request to GitHub.
- `lines="N-M"` narrows an element to a line range (1-based); for comment segments it selects
  a range of comments.
- `grep="pattern"` returns the matching lines or items of the element, with context.
- `refresh=true` bypasses the cache and fetches the item again, for an item updated since.

## Search efficiency

- Search with the most distinctive words: an exact error message fragment, a function name, a
  configuration key. Generic words return noise.
- Start with `state="all"` when asking whether something was ever reported; closed items often
  hold the answer.
- Keep `limit` small at first and open the two or three best hits with FETCH.

## Authorisation

The tool uses the token found at boot (`GITHUB_TOKEN`, else `GH_TOKEN`). Without one the tool
is not registered at all. Rate limits and permission errors come back as texts; a private
repository needs a token that can read it.

## Common pitfalls

- Fetching again to see a collapsed element: drill with `element_id` instead; it is cached.
- Forgetting `number` together with `element_id`: the drill-down needs both.
- Searching only open items for a known bug.

## When another tool serves better

- Commits, branches, releases, tags, repository metadata: `github_api`.
- The code an issue talks about: `read_source` and `grep` in the workspace.
- Writing comments, labels or state: not offered; the tools are read-only.
)md";

// `references_tools` has two entries but the gate names only repo_management: `set_root_dir` is
// mentioned to redirect local workspaces, and none of its arguments are listed. The description
// contains `kind: github`, whose colon and space are harmless inside the folded block but would
// break an unquoted one-line YAML value. HEAD comes on top of the requested revisions, so `revs=3`
// loads up to four and `revs=["v1.0", "v2.0"]` loads three. `action` and `expire_days` appear
// under the pitfalls because the tool lacks them, so they don't belong in `references_arguments`.
// The 7-day idle limit is written out by hand.
constexpr const char* kRepoManagement = R"md(---
name: repo_management
description: >-
  Clone GitHub repos into the workspace, swap which repo is currently active, update clones to
  latest, force a rebuild, or delete a tracked repo. TRIGGER when the user names a GitHub
  repository to work on (`name="org/repo"` clones it when missing and makes it active), asks
  for the latest upstream state (`update=true`), wants a rebuild although nothing moved
  (`force_rebuild=true`), wants several releases loaded together (`revs`), asks which repos are
  known (no arguments lists them), or wants one removed (`name` with `delete=true`). The tool
  registers only with a `kind: github` workspace; local workspaces use `set_root_dir`. SKIP
  for reading code (use read_source and grep), for one-off GitHub queries that need no clone
  (use github_issues or github_api), and for directories that are not on GitHub.
applies_to:
  quillet: ">=0.3.35"
applies_when:
  tool_registered: repo_management
references_tools:
  - repo_management
  - set_root_dir
references_arguments:
  - repo_management.name
  - repo_management.delete
  - repo_management.update
  - repo_management.force_rebuild
  - repo_management.revs
auto_inject_hint: true
delivery: lazy
---
# `repo_management` methodology

## Overview

In a GitHub workspace the server works on one active repository at a time: the source tools
(`read_source`, `grep`, `list_source`) read its clone, and the served graph is built from it.
`repo_management` chooses that repository and keeps the clones in order. There is no `action`
argument: the arguments you pass choose what happens.

## What the arguments do

| Call | Effect |
|---|---|
| no arguments | list every known repository with its access count and last use |
| `name="org/repo"` | clone it when missing, then make it the active repository |
| `update=true` | fetch upstream changes of the active repository (no `name` needed) |
| `update=true`, `force_rebuild=true` | update and rebuild even when HEAD did not move |
| `name="org/repo"`, `force_rebuild=true` | activate and rebuild although the last build matches |
| `name="org/repo"`, `delete=true` | delete the clone and its inventory entry |
| `name="org/repo"`, `revs=3` | activate with the newest 3 stable releases plus HEAD in one graph |
| `name="org/repo"`, `revs=["v1.0", "v2.0"]` | activate with exactly these revisions plus HEAD |

`name` must have the form "org/repo"; anything else is refused with a message that shows the
form.

## GitHub versus local workspaces

This tool exists only when the server runs a workspace of `kind: github`. A workspace of
`kind: local` serves directories on disk instead; there `set_root_dir` swaps the active root,
with the same `revs` option. If the user names a directory rather than a repository, the
workspace kind decides which tool applies; a directory that is not on GitHub cannot be cloned.

## SHA gating and the rebuild

Activating a repository builds the served graph from its clone. The build is skipped when the
clone's HEAD equals the commit of the last successful build, so switching back and forth
between repositories is cheap; the answer then says the build was skipped. `force_rebuild=true`
bypasses that gate, which is what you want after the builder itself changed. A `revs` request
always rebuilds.

## Loading several revisions

`revs` loads several revisions of the repository into one graph, to compare releases:

- an integer N: the newest N stable release tags of the repository's dominant tag family, plus
  HEAD; pre-releases and tags of unrelated families are skipped;
- a list of revision names (tags, branches, commits): exactly those, plus HEAD.

Name revisions as the repository does; check its tags (github_api) when unsure. Large N on a
big repository makes a large graph and a slow build; start with 2 or 3.

## Idle clean-up

Every call sweeps repositories idle for longer than the workspace's limit (7 days by default,
set by the server's --stale-after-days option): their clones are deleted and they drop out of
the list. The active repository is never swept. Delete a repository explicitly with
`delete=true` when it is no longer needed.

## Common pitfalls

- Passing `action` or `expire_days`: the tool has no such arguments; use the table above.
- Calling `update=true` with no active repository: activate one with `name` first.
- Re-activating to refresh: activation alone does not fetch; use `update=true`.

## When another tool serves better

- Reading and searching the active repository: `read_source`, `grep`, `list_source`.
- One question about an issue, a PR or a commit: `github_issues` or `github_api`, no clone
  needed.
- A directory on disk: `set_root_dir` in a local workspace.
)md";

}  // namespace

// Sits outside the unnamed namespace because the header declares it, while the five text constants
// stay private to this source file. Each key must match the `name` in its document's front matter,
// since resolve_layers() is documented to throw BuiltinMalformed for a built-in filed under
// another name: renaming the front matter to `grep_files` but leaving the key "grep" would fail
// the whole resolution instead of skipping one document. A new document needs a constant, an entry
// here and an update to the header, which states the names, their number and their order.
const std::vector<std::pair<std::string, std::string>>& framework_skill_documents() {
  // The list is built on the first call, not at program start, so code running during static
  // initialisation of another source file can call this without depending on initialisation order.
  // The language guarantees that concurrent first calls build it once, with the others waiting; if
  // an allocation throws, the next call tries again. Each `const char*` becomes a std::string by
  // copying up to its first NUL, so a NUL inside a document would cut it short there. The entries
  // keep the order promised in the header.
  static const std::vector<std::pair<std::string, std::string>> kDocuments = {
      {"grep", kGrep},
      {"read_source", kReadSource},
      {"list_source", kListSource},
      {"github_issues", kGithubIssues},
      {"repo_management", kRepoManagement},
  };
  // Returns a reference to the one shared list, so repeated calls copy no text and the reference
  // stays valid until static objects are destroyed at program exit. The vector is const and never
  // changes once built, so threads can read it together without a lock. A caller that wants to
  // reorder or extend the documents has to copy them into a container of its own.
  return kDocuments;
}

}  // namespace tovlex::quillet

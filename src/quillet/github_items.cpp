/*
 * Turns a request about a repository's issues, pull requests or discussions into one text for the
 * caller. `github_issues_tool` settles and checks the repository, then goes to the search when
 * there is a query and to the listing otherwise. Issues and pull requests come from REST,
 * discussions from GraphQL; the two name their fields differently, which is why there are separate
 * date and comment helpers. Each item becomes one line, and `lines_text` joins the lines under a
 * header. Failures travel as plain text too, and the combined search recognises an empty result by
 * how its text begins, so those wordings are part of the logic.
 */
#include "quillet/github_items.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "engine/util/utf8.h"
#include "quillet/github_client.h"
#include "quillet/github_json.h"

namespace tovlex::quillet {

using Json = nlohmann::json;

namespace {

using github_json::member;
using github_json::text_of;
using github_json::user_login;

// An item without a usable number is printed as "#0" and its line is kept.
std::uint64_t number_of(const Json& item) {
  return github_json::count_of(item, "number").value_or(0);
}

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx; any other byte begins
// one. The caller must make sure that `i` is inside the text.
bool starts_char(std::string_view s, std::size_t i) {
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// "2024-05-01T12:00:00Z" becomes "2024-05-01". Text that is shorter, or that a cut at byte 10
// would split inside a character, is returned whole so the output stays valid UTF-8.
std::string rest_date(const Json& item) {
  const std::string d = text_of(item, "created_at");
  if (d.size() > 10 && starts_char(d, 10)) return d.substr(0, 10);
  return d;
}

// Stricter than `rest_date`: text shorter than ten bytes, or with a character across byte 10,
// gives an empty date.
std::string discussion_date(const Json& item) {
  const std::string d = text_of(item, "createdAt");
  if (d.size() == 10) return d;
  if (d.size() > 10 && starts_char(d, 10)) return d.substr(0, 10);
  return {};
}

const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// 1 gives ", 1 comment" and 3 gives ", 3 comments"; zero, a negative, a missing value or a
// non-integer gives nothing. The unsigned case is read first because a count above the signed
// 64-bit range would come out wrong through the signed read.
std::string comment_text_of(const Json* count) {
  if (!count || !count->is_number_integer()) return {};
  if (count->is_number_unsigned()) {
    const auto n = count->get<std::uint64_t>();
    return n == 0 ? std::string() : fmt::format(", {} comment{}", n, plural(n));
  }
  const auto n = count->get<std::int64_t>();
  if (n <= 0) return {};
  return fmt::format(", {} comment{}", n, plural(static_cast<std::uint64_t>(n)));
}

std::string rest_comments(const Json& item) { return comment_text_of(member(item, "comments")); }

// GraphQL wraps the count in an object, `comments.totalCount`, where REST has a bare number.
std::string discussion_comments(const Json& node) {
  const Json* c = member(node, "comments");
  return comment_text_of(c ? member(*c, "totalCount") : nullptr);
}

// The type is tested before `get<bool>`, which throws on a value that isn't a boolean. Anything
// but a real `true` counts as false.
bool is_true(const Json& item, const char* key) {
  const Json* v = member(item, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Shows both branches or neither: "fix" and "main" give " fix -> main", and one missing name drops
// the whole piece.
std::string branch_text(const Json& item) {
  const Json* head = member(item, "head");
  const Json* base = member(item, "base");
  const std::string h = head ? text_of(*head, "ref") : std::string();
  const std::string b = base ? text_of(*base, "ref") : std::string();
  if (h.empty() || b.empty()) return {};
  return fmt::format(" {} -> {}", h, b);
}

std::string category_text(const Json& node) {
  const Json* c = member(node, "category");
  const std::string name = c ? text_of(*c, "name") : std::string();
  return name.empty() ? std::string() : fmt::format(" [{}]", name);
}

// GraphQL returns a requested field even when it has no value, so a discussion without an answer
// carries a null here and presence alone proves nothing.
std::string answered_marker(const Json& node) {
  const Json* a = member(node, "answer");
  return a && !a->is_null() ? " [answered]" : "";
}

// The PR line of the combined listing and of the search, without its line feed.
std::string combined_pr_line(const Json& item) {
  return fmt::format("  #{}{} [PR] {} — {} ({}{})", number_of(item), label_suffix(item),
                     text_of(item, "title"), user_login(item, "user"), rest_date(item), rest_comments(item));
}

// The optional pieces bring their own leading space, so a missing one leaves no gap. A full line
// reads "  #12 [bug] [draft] Title — ann (2024-05-01, 3 comments) fix -> main".
std::string pr_list_line(const Json& item) {
  return fmt::format("  #{}{}{} {} — {} ({}{}){}", number_of(item), label_suffix(item),
                     is_true(item, "draft") ? " [draft]" : "", text_of(item, "title"),
                     user_login(item, "user"), rest_date(item), rest_comments(item), branch_text(item));
}

// The order is number, category, labels, answered, closed, title. `discussion_search_line` has the
// same order without the closed marker, so a change to the layout belongs in both.
std::string discussion_list_line(const Json& node) {
  return fmt::format("  #{}{}{}{}{} {} — {} ({}{})", number_of(node), category_text(node),
                     label_suffix(node), answered_marker(node), is_true(node, "closed") ? " [closed]" : "",
                     text_of(node, "title"), user_login(node, "author"), discussion_date(node),
                     discussion_comments(node));
}

std::string discussion_search_line(const Json& node) {
  return fmt::format("  #{}{}{}{} {} — {} ({}{})", number_of(node), category_text(node),
                     label_suffix(node), answered_marker(node), text_of(node, "title"),
                     user_login(node, "author"), discussion_date(node), discussion_comments(node));
}

// GitHub's issues endpoints return pull requests as well, and this key is what sets them apart.
bool is_pull_request(const Json& item) { return member(item, "pull_request") != nullptr; }

// The header, then one line per item, with the trailing white space of the whole removed.
std::string lines_text(std::string header, const std::vector<std::string>& lines) {
  std::string out = std::move(header);
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  // The trimmed length is worked out before the resize, which can then just cut the tail. This
  // takes off the line feed of the last item and any blanks at the end of its text.
  out.resize(trim_unicode_white_space_right(out).size());
  return out;
}

std::string issues_url(const std::string& repo, const std::string& endpoint, const std::string& state,
                       const std::string& sort, std::uint64_t n) {
  // `repo` goes into the path unescaped, since its slash must stay a separator; this relies on the
  // name having been checked first. The other text values are escaped.
  return fmt::format("{}/repos/{}/{}?state={}&sort={}&direction=desc&per_page={}", github_api_base(), repo,
                     endpoint, percent_encode(state), percent_encode(sort), n);
}

// The fields of a discussion that the listing and the search ask for, as their queries indent them.
constexpr std::string_view kDiscussionFields =
    "        number\n"
    "        title\n"
    "        author { login }\n"
    "        createdAt\n"
    "        closed\n"
    "        comments { totalCount }\n"
    "        category { name }\n"
    "        labels(first: 5) { nodes { name } }\n"
    "        answer { id }\n";

std::string list_discussions(const std::string& repo, const std::string& state, const std::string& sort,
                             std::uint64_t n) {
  // Splits at the first slash: "o/r" gives owner "o" and name "r", which GraphQL wants as separate
  // variables.
  const std::size_t slash = repo.find('/');
  if (slash == std::string::npos) return "Invalid repo format: " + repo;
  // Any sort other than "updated" falls back to the creation date. The result is one of two
  // constants, so it can be spliced into the query text, while the caller's own values travel as
  // variables.
  const std::string field = sort == "updated" ? "UPDATED_AT" : "CREATED_AT";
  // Null means no filter, so a state such as "all" lists open and closed discussions alike.
  Json states = nullptr;
  if (state == "open") states = Json::array({"OPEN"});
  if (state == "closed") states = Json::array({"CLOSED"});
  const std::string query =
      "query($owner: String!, $repo: String!, $first: Int!, $states: [DiscussionState!]) {\n"
      "  repository(owner: $owner, name: $repo) {\n"
      "    discussions(first: $first, states: $states, orderBy: {field: " +
      field +
      ", direction: DESC}) {\n"
      "      nodes {\n" +
      std::string(kDiscussionFields) +
      "      }\n"
      "    }\n"
      "  }\n"
      "}";
  const Json variables = {{"owner", repo.substr(0, slash)},
                          {"repo", repo.substr(slash + 1)},
                          {"first", n},
                          {"states", states}};
  const GithubResult got = github_graphql(query, variables);
  if (!got.ok()) return got.error();
  const Json* r = member(got.json(), "repository");
  const Json* d = r ? member(*r, "discussions") : nullptr;
  const Json* nodes = d ? member(*d, "nodes") : nullptr;
  // A level missing anywhere on the way to `nodes` ends in the same text as an empty list.
  // Transport and API errors have already been returned above.
  if (!nodes || !nodes->is_array() || nodes->empty()) {
    return fmt::format("No {} discussions in {}.", state, repo);
  }
  std::vector<std::string> lines;
  for (const Json& node : *nodes) lines.push_back(discussion_list_line(node));
  return lines_text(fmt::format("{} discussion{} in {} ({}):\n", lines.size(), plural(lines.size()), repo, state),
                    lines);
}

}  // namespace

std::vector<std::string> split_list(const std::optional<std::string>& text) {
  return text ? split_comma_list_trimmed(*text) : std::vector<std::string>{};
}

std::string label_suffix(const Json& item) {
  const Json* labels = member(item, "labels");
  // REST gives an array directly; GraphQL gives an object whose `nodes` holds the array. After
  // this step both take the same path.
  if (labels && labels->is_object()) labels = member(*labels, "nodes");
  if (!labels || !labels->is_array()) return {};
  std::string joined;
  bool first = true;
  for (const Json& label : *labels) {
    const Json* name = member(label, "name");
    // Labels without a text name are skipped. The separator hangs on `first` and not on the
    // position, so a skipped first label followed by "bug" gives " [bug]" with no stray comma.
    if (!name || !name->is_string()) continue;
    if (!first) joined += ", ";
    joined += name->get<std::string>();
    first = false;
  }
  return joined.empty() ? std::string() : fmt::format(" [{}]", joined);
}

std::string issue_list_line(const Json& item) {
  return fmt::format("  #{}{} {} — {} ({}{})", number_of(item), label_suffix(item), text_of(item, "title"),
                     user_login(item, "user"), rest_date(item), rest_comments(item));
}

std::string list_github_items(const std::string& repo, const std::string& kind, const std::string& state,
                              const std::string& sort, std::uint64_t limit,
                              const std::optional<std::string>& labels) {
  // GitHub serves at most 100 items per page and one page is fetched, so a limit of 250 yields no
  // more than 100 items.
  const std::uint64_t n = std::min<std::uint64_t>(limit, 100);
  if (kind == "discussion") return list_discussions(repo, state, sort, n);

  const bool pulls = kind == "pr";
  std::string url = issues_url(repo, pulls ? "pulls" : "issues", state, sort, n);
  // The label list is sent as one value, "bug,ui" as "bug%2Cui", and goes to the issues endpoint
  // alone; a pull request listing takes no account of it.
  if (!pulls && labels && !labels->empty()) url += "&labels=" + percent_encode(*labels);
  const GithubResult got = github_rest_get(url);
  if (!got.ok()) return got.error();
  if (!got.json().is_array()) return "Unexpected response format.";
  const Json& items = got.json();

  std::vector<std::string> lines;
  if (kind == "issue") {
    for (const Json& item : items) {
      // Pull requests are dropped after the page has arrived, so the count in the header is of
      // what remains: a page of 30 holding 12 pull requests gives 18 issues.
      if (!is_pull_request(item)) lines.push_back(issue_list_line(item));
    }
    if (lines.empty()) return fmt::format("No {} issues in {}.", state, repo);
    return lines_text(fmt::format("{} issue{} in {} ({}):\n", lines.size(), plural(lines.size()), repo, state),
                      lines);
  }
  if (pulls) {
    for (const Json& item : items) lines.push_back(pr_list_line(item));
    if (lines.empty()) return fmt::format("No {} pull requests in {}.", state, repo);
    return lines_text(
        fmt::format("{} pull request{} in {} ({}):\n", lines.size(), plural(lines.size()), repo, state), lines);
  }
  for (const Json& item : items) lines.push_back(is_pull_request(item) ? combined_pr_line(item) : issue_list_line(item));
  if (lines.empty()) return fmt::format("No {} issues or pull requests in {}.", state, repo);
  return lines_text(fmt::format("{} issues and pull requests in {} ({}):\n", lines.size(), repo, state), lines);
}

// The result begins with a space so that it can be appended straight to the search text. A kind
// other than "issue" or "pr" adds no type, and a state other than "open" or "closed" adds no state
// filter.
std::string search_qualifiers(const std::string& repo, const std::string& kind, const std::string& state,
                              const std::optional<std::string>& labels) {
  std::string out = " repo:" + repo;
  if (kind == "issue") out += " type:issue";
  if (kind == "pr") out += " type:pr";
  if (state == "open") out += " state:open";
  if (state == "closed") out += " state:closed";
  for (const std::string& label : split_list(labels)) {
    // A space would end the qualifier, so such a label is quoted: "bug, needs triage" becomes
    // label:bug and label:"needs triage".
    if (label.find(' ') != std::string::npos) {
      out += " label:\"" + label + "\"";
    } else {
      out += " label:" + label;
    }
  }
  return out;
}

std::string search_issues_and_prs(const std::string& repo, const std::string& query, const std::string& kind,
                                  const std::string& state, const std::optional<std::string>& sort,
                                  std::uint64_t limit, const std::optional<std::string>& labels) {
  const std::uint64_t n = std::min<std::uint64_t>(limit, 100);
  // The text and its qualifiers are joined first and escaped once as a whole, so " repo:o/r"
  // travels as "%20repo%3Ao%2Fr" and stays inside `q`.
  const std::string q = query + search_qualifiers(repo, kind, state, labels);
  std::string url = fmt::format("{}/search/issues?q={}&per_page={}", github_api_base(), percent_encode(q), n);
  if (sort) url += "&sort=" + percent_encode(*sort);
  const HttpOutcome out = call_with_retry(url);
  // A missing response and an HTTP error status share this branch, so each use of `response`
  // inside it is guarded. 403 gets the rate-limit wording as a hint, and 422 shows the body, where
  // GitHub explains what it disliked in the query.
  if (!out.response || out.response->status >= 400) {
    if (out.response && out.response->status == 403) return forbidden_text(*out.response, kSearchRateLimitText);
    if (out.response && out.response->status == 422) {
      return "GitHub search validation error: " + out.response->body;
    }
    return "GitHub search error: " + http_failure_text(url, out);
  }
  Json body;
  // `Json::parse` throws on malformed text; it is caught here to keep the rule that failures come
  // back as text.
  try {
    body = Json::parse(out.response->body);
  } catch (const Json::exception& e) {
    return std::string("JSON parse error: ") + e.what();
  }
  std::uint64_t total = 0;
  if (const Json* t = member(body, "total_count"); t && t->is_number_integer()) {
    // Reading a negative number as unsigned would wrap to a huge total, so a negative count leaves
    // 0. The total covers all matches and can exceed the lines shown, as in "30 results (of 412)".
    if (t->is_number_unsigned() || t->get<std::int64_t>() >= 0) total = t->get<std::uint64_t>();
  }
  const Json* items = member(body, "items");
  if (!items || !items->is_array() || items->empty()) {
    return fmt::format("No results for \"{}\" in {}.", query, repo);
  }
  std::vector<std::string> lines;
  for (const Json& item : *items) lines.push_back(is_pull_request(item) ? combined_pr_line(item) : issue_list_line(item));
  return lines_text(fmt::format("{} result{} (of {}) for \"{}\" in {}:\n", lines.size(), plural(lines.size()),
                                total, query, repo),
                    lines);
}

std::string search_discussions(const std::string& repo, const std::string& query, const std::string& state,
                               std::uint64_t limit, const std::optional<std::string>& labels) {
  const std::uint64_t n = std::min<std::uint64_t>(limit, 100);
  const std::string q = query + search_qualifiers(repo, "discussion", state, labels);
  // Built once and reused, because everything that varies between calls goes into the variables.
  // The search can return several types, so the fields have to sit in a fragment on `Discussion`.
  static const std::string kQuery =
      std::string("query($q: String!, $first: Int!) {\n"
                  "  search(type: DISCUSSION, query: $q, first: $first) {\n"
                  "    discussionCount\n"
                  "    nodes {\n"
                  "      ... on Discussion {\n") +
      std::string(kDiscussionFields) +
      "      }\n"
      "    }\n"
      "  }\n"
      "}";
  const GithubResult got = github_graphql(kQuery, Json{{"first", n}, {"q", q}});
  if (!got.ok()) return got.error();
  const Json* search = member(got.json(), "search");
  std::uint64_t total = 0;
  const Json* count = search ? member(*search, "discussionCount") : nullptr;
  if (count && count->is_number_integer() && (count->is_number_unsigned() || count->get<std::int64_t>() >= 0)) {
    total = count->get<std::uint64_t>();
  }
  // The total was read on its own, so a missing count still lets the results through and shows as
  // 0.
  const Json* nodes = search ? member(*search, "nodes") : nullptr;
  if (!nodes || !nodes->is_array() || nodes->empty()) {
    return fmt::format("No discussion results for \"{}\" in {}.", query, repo);
  }
  std::vector<std::string> lines;
  for (const Json& node : *nodes) lines.push_back(discussion_search_line(node));
  return lines_text(fmt::format("{} discussion{} (of {}) for \"{}\" in {}:\n", lines.size(), plural(lines.size()),
                                total, query, repo),
                    lines);
}

// For other kinds three searches run in turn, each with the full limit: a limit of 10 can give 30
// lines. `sort` doesn't reach the discussion search.
std::string search_github_items(const std::string& repo, const std::string& query, const std::string& kind,
                                const std::string& state, const std::optional<std::string>& sort,
                                std::uint64_t limit, const std::optional<std::string>& labels) {
  if (kind == "issue" || kind == "pr") return search_issues_and_prs(repo, query, kind, state, sort, limit, labels);
  if (kind == "discussion") return search_discussions(repo, query, state, limit, labels);
  const std::string a = search_issues_and_prs(repo, query, "issue", state, sort, limit, labels);
  const std::string b = search_issues_and_prs(repo, query, "pr", state, sort, limit, labels);
  const std::string c = search_discussions(repo, query, state, limit, labels);
  std::string ab;
  // Emptiness is judged by the opening words of the texts made in `search_issues_and_prs` and
  // `search_discussions`; rewording them there would break the joining here. Error texts begin
  // differently and are therefore kept beside real results.
  if (b.starts_with("No results")) {
    ab = a;
  } else if (a.starts_with("No results")) {
    ab = b;
  } else {
    ab = a + "\n\n" + b;
  }
  if (c.starts_with("No discussion")) return ab;
  // When both halves of `ab` were empty it still starts with "No results", so the discussions
  // stand alone. With all three empty the line above has already returned `ab`, and the reader
  // gets a single message.
  if (ab.starts_with("No results")) return c;
  return ab + "\n\n" + c;
}

std::string github_issues_tool(const std::optional<std::string>& repo_name, const GithubIssuesArgs& args) {
  std::optional<std::string> repo = repo_name;
  if (!repo) repo = git_remote_origin_repo(".");
  if (!repo) return "No repo specified and could not auto-detect from git remote.";
  // Runs for a detected name as well as a given one, and before any URL is built, because the name
  // is later put into paths unescaped.
  if (auto refusal = validate_repo_name(*repo)) return *refusal;
  // Presence decides, not content: an empty query that was given still leads to the search.
  if (args.query) {
    return search_github_items(*repo, *args.query, args.kind, args.state, args.sort, args.limit, args.labels);
  }
  // The listing needs a definite sort, whereas the search receives the optional as it is and
  // leaves the parameter out when there is none.
  return list_github_items(*repo, args.kind, args.state, args.sort.value_or("created"), args.limit, args.labels);
}

}  // namespace tovlex::quillet

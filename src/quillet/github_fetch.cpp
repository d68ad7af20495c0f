#include "quillet/github_fetch.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "engine/util/utf8.h"
#include "quillet/compact.h"
#include "quillet/github_client.h"
#include "quillet/github_host.h"
#include "quillet/github_json.h"
#include "engine/util/thread_start.h"

namespace tovlex::quillet {

const char* const kDiscussionQuery =
    "query($owner: String!, $repo: String!, $number: Int!) {\n"
    "  repository(owner: $owner, name: $repo) {\n"
    "    discussion(number: $number) {\n"
    "      number\n"
    "      title\n"
    "      body\n"
    "      author { login }\n"
    "      authorAssociation\n"
    "      createdAt\n"
    "      updatedAt\n"
    "      url\n"
    "      closed\n"
    "      locked\n"
    "      answer { id }\n"
    "      labels(first: 20) { nodes { name } }\n"
    "      category { name }\n"
    "      comments(first: 100) {\n"
    "        totalCount\n"
    "        nodes {\n"
    "          author { login }\n"
    "          authorAssociation\n"
    "          createdAt\n"
    "          body\n"
    "          isAnswer\n"
    "          replies(first: 100) {\n"
    "            nodes {\n"
    "              author { login }\n"
    "              authorAssociation\n"
    "              createdAt\n"
    "              body\n"
    "            }\n"
    "          }\n"
    "        }\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}";

namespace {

using github_json::count_of;
using github_json::text_of;
using github_json::user_login;
using github_json::member;

// The body trimmed of Unicode white space; null when missing or empty after trimming.
Json trimmed_body(const Json& object) {
  const Json* v = member(object, "body");
  if (v == nullptr || !v->is_string()) return nullptr;
  const std::string_view trimmed = trim_unicode_white_space(v->get_ref<const std::string&>());
  if (trimmed.empty()) return nullptr;
  return std::string(trimmed);
}

Json issue_comment_record(const Json& item) {
  return Json{{"author", user_login(item, "user")},
              {"author_association", text_of(item, "author_association")},
              {"created_at", text_of(item, "created_at")},
              {"body", trimmed_body(item)}};
}

std::vector<Json> items_of(const GithubOutcome& outcome) {
  std::vector<Json> out;
  if (const Json* v = std::get_if<Json>(&outcome); v != nullptr && v->is_array()) {
    out.assign(v->begin(), v->end());
  }
  return out;
}

// The owner/name of a web URL of the GitHub host, from its first two path segments.
std::optional<std::string> repo_of_url(const std::string& url) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<re2::RE2>> by_host;
  const std::string host = github_web_host();
  const re2::RE2* re = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<re2::RE2>& slot = by_host[host];
    if (!slot) slot = std::make_unique<re2::RE2>("^https://" + re2::RE2::QuoteMeta(host) + "/([^/]+/[^/]+)/");
    re = slot.get();
  }
  std::string repo;
  if (!re2::RE2::PartialMatch(url, *re, &repo)) return std::nullopt;
  return repo;
}

std::vector<Json> reference_records(const std::vector<Json>& events, const std::string& repo) {
  std::vector<Json> out;
  for (const Json& e : events) {
    const Json* kind = member(e, "event");
    if (kind == nullptr || !kind->is_string()) continue;
    if (*kind == "cross-referenced") {
      const Json* source = member(e, "source");
      const Json* issue = source != nullptr ? member(*source, "issue") : nullptr;
      if (issue == nullptr || !issue->is_object()) continue;
      const std::optional<std::uint64_t> n = count_of(*issue, "number");
      if (!n) continue;
      out.push_back(Json{
          {"event", "cross-reference"},
          {"source_type", issue->contains("pull_request") ? "pull_request" : "issue"},
          {"source_number", *n},
          {"source_repo", repo_of_url(text_of(*issue, "html_url")).value_or(repo)},
          {"source_title", text_of(*issue, "title")},
          {"author", user_login(e, "actor")},
          {"created_at", text_of(e, "created_at")}});
    } else if (*kind == "referenced") {
      const std::string sha = text_of(e, "commit_id");
      out.push_back(Json{{"event", "commit-reference"},
                         {"commit_sha", sha.substr(0, std::min<std::size_t>(10, sha.size()))},
                         {"author", user_login(e, "actor")},
                         {"created_at", text_of(e, "created_at")}});
    }
  }
  return out;
}

Json changed_file_record(const Json& item) {
  const Json* patch = member(item, "patch");
  return Json{{"filename", text_of(item, "filename")},
              {"status", text_of(item, "status")},
              {"additions", count_of(item, "additions").value_or(0)},
              {"deletions", count_of(item, "deletions").value_or(0)},
              {"patch", patch != nullptr ? *patch : Json(nullptr)}};
}

Json copied_or_zero(const Json& record, const char* key) {
  const Json* v = member(record, key);
  return v != nullptr ? *v : Json(0);
}

// One request of the gathering on a thread of its own.
struct GatherWorker {
  const char* name = "";
  bool made = false;
  std::thread thread;
  std::optional<GithubOutcome> result;
  std::exception_ptr failure;
};

// Joins every started worker whatever way the gathering leaves, so none outlives the call.
struct GatherGroup {
  std::array<GatherWorker, 6>& workers;
  ~GatherGroup() {
    for (GatherWorker& w : workers) {
      if (w.thread.joinable()) w.thread.join();
    }
  }
};

std::string worker_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Json build_review_threads(const std::vector<Json>& reviews, const std::vector<Json>& comments) {
  std::unordered_map<std::uint64_t, std::vector<const Json*>> roots_by_review;
  std::vector<std::uint64_t> review_key_order;  // groups in order of first appearance
  std::vector<const Json*> roots_without_review;
  std::unordered_map<std::uint64_t, std::vector<const Json*>> answers;
  for (const Json& c : comments) {
    if (const std::optional<std::uint64_t> parent = count_of(c, "in_reply_to_id")) {
      answers[*parent].push_back(&c);
      continue;
    }
    if (const std::optional<std::uint64_t> review = count_of(c, "pull_request_review_id")) {
      auto [it, inserted] = roots_by_review.try_emplace(*review);
      if (inserted) review_key_order.push_back(*review);
      it->second.push_back(&c);
    } else {
      roots_without_review.push_back(&c);
    }
  }
  auto record = [&](const Json& c) {
    const std::uint64_t id = count_of(c, "id").value_or(0);
    Json replies = Json::array();
    if (const auto it = answers.find(id); it != answers.end()) {
      for (const Json* a : it->second) {
        replies.push_back(Json{{"author", user_login(*a, "user")},
                               {"created_at", text_of(*a, "created_at")},
                               {"body", trimmed_body(*a)}});
      }
    }
    Json line = nullptr;
    if (const Json* l = member(c, "line")) {
      line = *l;
    } else if (const Json* ol = member(c, "original_line")) {
      line = *ol;
    }
    return Json{{"author", user_login(c, "user")},
                {"path", text_of(c, "path")},
                {"line", std::move(line)},
                {"diff_hunk", text_of(c, "diff_hunk")},
                {"body", trimmed_body(c)},
                {"created_at", text_of(c, "created_at")},
                {"replies", std::move(replies)}};
  };
  Json out = Json::array();
  std::set<std::uint64_t> met;
  for (const Json& r : reviews) {
    const std::uint64_t id = count_of(r, "id").value_or(0);
    met.insert(id);
    Json body = trimmed_body(r);
    const std::string state = text_of(r, "state");
    const auto roots = roots_by_review.find(id);
    const bool has_roots = roots != roots_by_review.end() && !roots->second.empty();
    if (state == "COMMENTED" && body.is_null() && !has_roots) continue;
    Json inline_comments = Json::array();
    if (has_roots) {
      for (const Json* c : roots->second) inline_comments.push_back(record(*c));
    }
    out.push_back(Json{{"author", user_login(r, "user")},
                       {"author_association", text_of(r, "author_association")},
                       {"state", state},
                       {"submitted_at", text_of(r, "submitted_at")},
                       {"body", std::move(body)},
                       {"inline_comments", std::move(inline_comments)}});
  }
  auto pseudo = [&](const Json& c) {
    out.push_back(Json{{"author", user_login(c, "user")},
                       {"author_association", text_of(c, "author_association")},
                       {"state", "COMMENTED"},
                       {"submitted_at", text_of(c, "created_at")},
                       {"body", nullptr},
                       {"inline_comments", Json::array({record(c)})}});
  };
  for (const Json* c : roots_without_review) pseudo(*c);
  for (const std::uint64_t key : review_key_order) {
    if (met.count(key) != 0) continue;
    for (const Json* c : roots_by_review[key]) pseudo(*c);
  }
  return out;
}

std::optional<std::string> gather_element_details(const GithubRequests& requests,
                                                  const std::string& repo, std::uint64_t number,
                                                  bool with_timeline, bool is_pull_request,
                                                  bool with_files, Json& document) {
  const std::string issue = fmt::format("repos/{}/issues/{}", repo, number);
  const std::string pull = fmt::format("repos/{}/pulls/{}", repo, number);
  std::array<GatherWorker, 6> workers;
  GatherGroup group{workers};
  bool spawn_failed = false;
  auto start = [&](std::size_t i, const char* name, std::function<GithubOutcome()> call) {
    GatherWorker& w = workers[i];
    w.name = name;
    if (spawn_failed) return;
    try {
      w.thread = start_thread("a GitHub request", [&w, call = std::move(call)] {
        try {
          w.result = call();
        } catch (...) {
          w.failure = std::current_exception();
        }
      });
      w.made = true;
    } catch (const ThreadStartError&) {
      spawn_failed = true;
    }
  };
  start(0, "comments", [&] { return requests.rest_get_pages(issue + "/comments", 5, 5); });
  if (with_timeline) {
    start(1, "timeline", [&] { return requests.rest_get_pages(issue + "/timeline", 3, 2); });
  }
  if (is_pull_request) {
    start(2, "pull_request", [&] { return requests.rest_get(pull); });
    start(3, "reviews", [&] { return requests.rest_get_pages(pull + "/reviews", 0, 0); });
    start(4, "review_comments", [&] { return requests.rest_get_pages(pull + "/comments", 0, 0); });
    if (with_files) {
      start(5, "files", [&] { return requests.rest_get_pages(pull + "/files", 0, 0); });
    }
  }
  if (spawn_failed) return std::string("failed to spawn thread");

  Json errors = Json::object();
  // Waits in the order of the requests. A worker that failed abnormally fails the gathering,
  // except for the two review lists, which then count as empty.
  auto wait = [&](std::size_t i, bool tolerate_failure) -> std::optional<GithubOutcome> {
    GatherWorker& w = workers[i];
    w.thread.join();
    if (w.failure) {
      if (!tolerate_failure) throw std::runtime_error(worker_failure_text(w.failure));
      errors[w.name] = worker_failure_text(w.failure);
      return std::nullopt;
    }
    if (const auto* error = std::get_if<std::string>(&*w.result)) errors[w.name] = *error;
    return std::move(w.result);
  };
  try {
    {
      const std::optional<GithubOutcome> got = wait(0, false);
      Json comments = Json::array();
      for (const Json& item : items_of(*got)) {
        if (item.is_object() && item.contains("_skipped_middle")) {
          comments.push_back(Json{{"author", "[system]"},
                                  {"body", "--- older comments omitted (middle pages skipped) ---"}});
        } else {
          comments.push_back(issue_comment_record(item));
        }
      }
      document["comments"] = std::move(comments);
    }
    if (with_timeline) {
      const std::optional<GithubOutcome> got = wait(1, false);
      if (std::holds_alternative<Json>(*got)) {
        std::vector<Json> refs = reference_records(items_of(*got), repo);
        if (!refs.empty()) document["referenced_by"] = std::move(refs);
      }
    }
    if (is_pull_request) {
      const std::optional<GithubOutcome> record = wait(2, false);
      if (const Json* pr = std::get_if<Json>(&*record)) {
        const Json* merged_value = member(*pr, "merged");
        const bool merged = merged_value != nullptr && *merged_value == Json(true);
        document["merged"] = merged;
        if (merged) {
          const Json* by = member(*pr, "merged_by");
          const Json* login = by != nullptr && by->is_object() ? member(*by, "login") : nullptr;
          document["merged_by"] = login != nullptr ? *login : Json(nullptr);
          const Json* at = member(*pr, "merged_at");
          document["merged_at"] = at != nullptr ? *at : Json(nullptr);
        }
        const Json* base = member(*pr, "base");
        const Json* head = member(*pr, "head");
        document["base"] = base != nullptr ? text_of(*base, "ref") : std::string();
        document["head"] = head != nullptr ? text_of(*head, "label") : std::string();
        document["additions"] = copied_or_zero(*pr, "additions");
        document["deletions"] = copied_or_zero(*pr, "deletions");
        document["changed_files"] = copied_or_zero(*pr, "changed_files");
      }
      const std::optional<GithubOutcome> reviews = wait(3, true);
      const std::optional<GithubOutcome> review_comments = wait(4, true);
      document["reviews"] =
          build_review_threads(reviews ? items_of(*reviews) : std::vector<Json>(),
                               review_comments ? items_of(*review_comments) : std::vector<Json>());
      if (with_files) {
        const std::optional<GithubOutcome> files = wait(5, false);
        Json records = Json::array();
        for (const Json& item : items_of(*files)) records.push_back(changed_file_record(item));
        document["files"] = std::move(records);
      }
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (!errors.empty()) document["_errors"] = std::move(errors);
  return std::nullopt;
}

GithubOutcome fetch_discussion(const GithubRequests& requests, const std::string& repo,
                               std::uint64_t number) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string::npos) return std::string("Invalid repo format for GraphQL");
  const Json variables{{"owner", repo.substr(0, slash)}, {"repo", repo.substr(slash + 1)},
                       {"number", number}};
  GithubOutcome answer = requests.graphql(kDiscussionQuery, variables);
  if (std::holds_alternative<std::string>(answer)) return answer;
  const Json& data = std::get<Json>(answer);
  const Json* repository = member(data, "repository");
  const Json* discussion =
      repository != nullptr && repository->is_object() && !repository->empty()
          ? member(*repository, "discussion")
          : nullptr;
  if (discussion == nullptr || discussion->is_null()) {
    return fmt::format("Discussion #{} not found in {}", number, repo);
  }
  const Json& d = *discussion;
  auto person = [](const Json& node) {
    return Json{{"author", user_login(node, "author")},
                {"author_association", text_of(node, "authorAssociation")},
                {"created_at", text_of(node, "createdAt")},
                {"body", trimmed_body(node)}};
  };
  auto nodes_of = [](const Json& holder, const char* key) -> const Json* {
    const Json* h = member(holder, key);
    const Json* nodes = h != nullptr ? member(*h, "nodes") : nullptr;
    return nodes != nullptr && nodes->is_array() ? nodes : nullptr;
  };
  Json doc = person(d);
  doc["type"] = "discussion";
  doc["number"] = number;
  doc["repo"] = repo;
  doc["title"] = text_of(d, "title");
  const Json* closed = member(d, "closed");
  doc["state"] = closed != nullptr && *closed == Json(true) ? "closed" : "open";
  doc["updated_at"] = text_of(d, "updatedAt");
  doc["url"] = text_of(d, "url");
  Json labels = Json::array();
  if (const Json* nodes = nodes_of(d, "labels")) {
    for (const Json& l : *nodes) {
      if (const Json* name = member(l, "name"); name != nullptr && name->is_string()) labels.push_back(*name);
    }
  }
  doc["labels"] = std::move(labels);
  const Json* comments = member(d, "comments");
  doc["comment_count"] = comments != nullptr ? count_of(*comments, "totalCount").value_or(0) : 0;
  Json list = Json::array();
  if (const Json* nodes = nodes_of(d, "comments")) {
    for (const Json& c : *nodes) {
      Json record = person(c);
      if (const Json* a = member(c, "isAnswer"); a != nullptr && *a == Json(true)) record["is_answer"] = true;
      if (const Json* replies = nodes_of(c, "replies"); replies != nullptr && !replies->empty()) {
        Json out = Json::array();
        for (const Json& r : *replies) out.push_back(person(r));
        record["replies"] = std::move(out);
      }
      list.push_back(std::move(record));
    }
  }
  doc["comments"] = std::move(list);
  if (const Json* category = member(d, "category"); category != nullptr) {
    const std::string name = text_of(*category, "name");
    if (!name.empty()) doc["category"] = name;
  }
  if (const Json* answer_node = member(d, "answer"); answer_node != nullptr && !answer_node->is_null()) {
    doc["answered"] = true;
  }
  return doc;
}

std::set<RefPair> collect_related_refs(const Json& document, const std::string& repo) {
  std::set<RefPair> pairs;
  auto scan = [&](const Json& holder) {
    const Json* body = member(holder, "body");
    if (body == nullptr || !body->is_string() || body->get_ref<const std::string&>().empty()) return;
    for (RefPair& p : extract_refs(body->get_ref<const std::string&>(), repo)) pairs.insert(std::move(p));
  };
  auto scan_replies = [&](const Json& holder) {
    const Json* replies = member(holder, "replies");
    if (replies == nullptr || !replies->is_array()) return;
    for (const Json& r : *replies) {
      if (r.is_object()) scan(r);
    }
  };
  scan(document);
  for (const char* key : {"comments", "reviews"}) {
    const Json* list = member(document, key);
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& item : *list) {
      if (!item.is_object()) continue;
      scan(item);
      scan_replies(item);
      const Json* inline_comments = member(item, "inline_comments");
      if (inline_comments == nullptr || !inline_comments->is_array()) continue;
      for (const Json& ic : *inline_comments) {
        if (!ic.is_object()) continue;
        scan(ic);
        scan_replies(ic);
      }
    }
  }
  if (const Json* refs = member(document, "referenced_by"); refs != nullptr && refs->is_array()) {
    for (const Json& r : *refs) {
      const Json* event = member(r, "event");
      if (event == nullptr || *event != Json("cross-reference")) continue;
      const std::optional<std::uint64_t> n = count_of(r, "source_number");
      if (!n) continue;
      pairs.emplace(text_of(r, "source_repo", repo.c_str()), *n);
    }
  }
  return pairs;
}

namespace {

FetchOutcome finish_fetch(Json& document, const std::string& repo, std::uint64_t number) {
  std::set<RefPair> refs = collect_related_refs(document, repo);
  refs.erase(RefPair(repo, number));
  // The set is ordered by repository bytes and then number already.
  Json related = Json::array();
  for (const RefPair& p : refs) {
    if (related.size() == 10) break;
    related.push_back(Json{{"repo", p.first}, {"number", p.second}});
  }
  if (!related.empty()) document["related_refs"] = std::move(related);
  std::string text;
  try {
    text = document.dump();
  } catch (const Json::exception& e) {
    return fmt::format("JSON error: {}", e.what());
  }
  auto compacted = compact_element(text, std::string_view("{\"_n\":0}"));
  if (auto* failure = std::get_if<std::string>(&compacted)) {
    return fmt::format("Compaction error: {}", *failure);
  }
  CompactedElement& done = std::get<CompactedElement>(compacted);
  return FetchedElement{std::move(done.text), std::move(done.store)};
}

}  // namespace

FetchOutcome fetch_github_element(const GithubRequests& requests, const std::string& repo,
                                  std::uint64_t number) {
  if (!requests.has_token()) return std::string(kMissingTokenText);
  GithubOutcome issue = requests.rest_get(fmt::format("repos/{}/issues/{}", repo, number));
  if (const auto* error = std::get_if<std::string>(&issue)) {
    if (error->rfind("Not found:", 0) != 0) return *error;
    GithubOutcome discussion = fetch_discussion(requests, repo, number);
    if (std::holds_alternative<std::string>(discussion)) {
      return fmt::format("#{} not found in {} (checked Issues, PRs, and Discussions).", number, repo);
    }
    return finish_fetch(std::get<Json>(discussion), repo, number);
  }
  const Json& record = std::get<Json>(issue);
  Json labels = Json::array();
  if (const Json* l = member(record, "labels"); l != nullptr && l->is_array()) {
    for (const Json& label : *l) {
      if (const Json* name = member(label, "name"); name != nullptr && name->is_string()) {
        labels.push_back(*name);
      }
    }
  }
  const bool is_pull_request = record.is_object() && record.contains("pull_request");
  Json document{{"type", is_pull_request ? "pull_request" : "issue"},
                {"number", number},
                {"repo", repo},
                {"title", text_of(record, "title")},
                {"state", text_of(record, "state")},
                {"author", user_login(record, "user")},
                {"author_association", text_of(record, "author_association")},
                {"created_at", text_of(record, "created_at")},
                {"updated_at", text_of(record, "updated_at")},
                {"url", text_of(record, "html_url")},
                {"labels", std::move(labels)},
                {"body", trimmed_body(record)},
                {"comment_count", count_of(record, "comments").value_or(0)}};
  if (std::optional<std::string> failure = gather_element_details(
          requests, repo, number, true, is_pull_request, true, document)) {
    return std::move(*failure);
  }
  return finish_fetch(document, repo, number);
}

std::string github_element_call(ElementCache& cache, const GithubRequests& requests,
                                const std::string& repo, const GithubIssuesArgs& args) {
  return cache.drill_down(
      repo, args.number.value_or(0), args.element_id, args.lines, args.grep,
      static_cast<std::size_t>(args.context.value_or(kDefaultGrepContext)), args.refresh,
      [&requests](const std::string& r, std::uint64_t n) { return fetch_github_element(requests, r, n); });
}

GithubRequests live_github_requests() {
  GithubRequests r;
  r.has_token = [] { return github_token().has_value(); };
  r.rest_get = [](const std::string& path) -> GithubOutcome {
    GithubResult result = github_rest_get(path);
    if (!result.ok()) return result.error();
    return std::move(result.json());
  };
  r.rest_get_pages = [](const std::string& path, std::size_t head, std::size_t tail) -> GithubOutcome {
    auto pages = github_rest_get_pages(path, head, tail);
    if (auto* error = std::get_if<std::string>(&pages)) return std::move(*error);
    Json items = Json::array();
    for (Json& item : std::get<std::vector<Json>>(pages)) items.push_back(std::move(item));
    return items;
  };
  r.graphql = [](const std::string& query, const Json& variables) -> GithubOutcome {
    GithubResult result = github_graphql(query, variables);
    if (!result.ok()) return result.error();
    return std::move(result.json());
  };
  return r;
}

GithubElementService github_element_service(std::shared_ptr<ElementCache> cache) {
  return [cache = std::move(cache)](const std::string& repo, const GithubIssuesArgs& args) {
    return github_element_call(*cache, live_github_requests(), repo, args);
  };
}

}  // namespace tovlex::quillet

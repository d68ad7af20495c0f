// Drill answers over a stored screening: a cohort's full list, a person's portfolio, one of their
// repositories, and the first lines of its README (the only answer that makes requests).
#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "quillet/github_client.h"
#include "quillet/github_http.h"
#include "quillet/screen/screen.h"

namespace tovlex::quillet::screen {

namespace {

// Turns an element id into one text answer built from profiles that were screened earlier.
// `drill_screen` picks the branch: a cohort key gives a sorted list, a login a portfolio, a login
// plus repository its details, and a trailing `/readme` starts a chain that asks the REST API for
// a download URL, fetches the text, checks it and cuts it to a gist. An error in that chain
// travels back as text and becomes the answer itself. The list renderers sort pointers into the
// profiles, so these must stay in place until the text is built.
constexpr std::size_t kReadmeMaxBytes = 1 << 20;

std::string render_cohort_list(Cohort c, const std::vector<StargazerProfile>& profiles) {
  std::vector<const StargazerProfile*> members;
  for (const auto& p : profiles) {
    // Failed listings are skipped here as they are in the report's cohort table, so the two counts
    // agree.
    if (!p.listing_failed && p.cohort == c) members.push_back(&p);
  }
  // The strongest single repository decides, then total stars; because the sort is stable, people
  // still tied keep their order in `profiles`.
  std::stable_sort(members.begin(), members.end(), [](const StargazerProfile* a, const StargazerProfile* b) {
    if (a->max_stars != b->max_stars) return a->max_stars > b->max_stars;
    return a->total_stars > b->total_stars;
  });
  const CohortInfo& info = cohort_info(c);
  std::string out = fmt::format("{} ({}) — {}\n\n", info.title, members.size(), info.description);
  for (const auto* p : members) out += "  • " + person_line(*p) + "\n";
  return out;
}

std::string render_portfolio(const StargazerProfile& p) {
  std::string langs;
  for (const std::string& l : p.top_languages) langs += (langs.empty() ? "" : ", ") + l;
  const std::string what = p.listing_failed ? "repositories could not be listed" : cohort_info(p.cohort).title;
  std::string out = fmt::format("{} — {} · {} original repos ({} forks) · {}★ total · active {}\n  languages: {}\n\n",
                                p.login, what, p.repo_count, p.fork_count, p.total_stars, p.last_active,
                                langs.empty() ? "—" : langs);
  std::vector<const RepoSummary*> own;
  for (const RepoSummary& r : p.repos) {
    if (!r.fork) own.push_back(&r);
  }
  // `pushed_at` is year-month-day text, so a plain string comparison puts the more recent push
  // first among equal star counts.
  std::stable_sort(own.begin(), own.end(), [](const RepoSummary* a, const RepoSummary* b) {
    if (a->stargazers_count != b->stargazers_count) return a->stargazers_count > b->stargazers_count;
    return a->pushed_at > b->pushed_at;
  });
  for (std::size_t i = 0; i < own.size() && i < 30; ++i) {
    out += fmt::format("  • {}{}  (pushed {})\n", repo_line(*own[i]), own[i]->archived ? " [archived]" : "", own[i]->pushed_at);
  }
  // With 34 original repositories the loop prints 30 and this line reports "+4 more".
  if (own.size() > 30) out += fmt::format("  …+{} more original repos\n", own.size() - 30);
  return out;
}

std::string render_repo_detail(const std::string& login, const RepoSummary& r) {
  std::string topics;
  for (const std::string& t : r.topics) topics += (topics.empty() ? "" : ", ") + t;
  // The placeholders are numbered because argument 1, the repository name, is used twice: in the
  // heading and in the drill hint. Inserting an argument in the middle shifts the numbers after
  // it.
  return fmt::format(
      "{0}/{1}\n  {2}★ · {3} forks · {4} · pushed {5} · created {6}{7}\n  topics: {8}\n  {9}\n\n  (drill "
      "'…/repo:{1}/readme' for the README headline — 1 REST request)\n",
      login, r.name, r.stargazers_count, r.forks_count, r.language.value_or("—"), r.pushed_at, r.created_at,
      r.archived ? " · ARCHIVED" : "", topics.empty() ? "—" : topics, r.description.value_or("(no description)"));
}

std::string badge_host() {
  const char* v = std::getenv(kBadgeHostSetting);
  // A setting that exists but is empty counts as unset and gives the default.
  return v && *v ? std::string(v) : std::string(kDefaultBadgeHost);
}

// The README download: no token, only https (plain http to a loopback host for local servers),
// at most 5 redirects (the shared client's limit) and at most 1 MiB of body.
std::variant<std::string, std::string> download_readme(const std::string& url) {
  const auto origin = url_origin(url);
  // Both alternatives of the variant are strings, so the type can't tell them apart: index 0
  // carries the README text and index 1 an error message. Callers have to test `index()` before
  // reading.
  if (!origin) return std::variant<std::string, std::string>(std::in_place_index<1>, "README fetch error: unsupported URL " + url);
  if (origin->scheme != "https" && !(origin->scheme == "http" && is_loopback_host(origin->host))) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, "README fetch error: refusing plain http URL " + url);
  }
  HttpRequest req;
  req.url = url;
  req.headers = {"User-Agent: quillet", "Authorization:"};
  const HttpOutcome out = shared_http_agent().send(req);
  if (!out.response) return std::variant<std::string, std::string>(std::in_place_index<1>, "README fetch error: " + out.error);
  if (out.response->status >= 400) {
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  fmt::format("README fetch error: {}: status code {}", url, out.response->status));
  }
  // A body of exactly 1,048,576 bytes still passes; one byte more gives an error, not a shortened
  // text.
  if (out.response->body.size() > kReadmeMaxBytes) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, "README fetch error: the README is larger than 1 MiB");
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, out.response->body);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length. For the bytes C3 A9, C3 >> 5 is 6, so the length
    // is 2, and A9 >> 6 is 2, which marks a continuation byte. A9 in lead position matches no
    // pattern, gets length 0 and is rejected.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test has to come before the inner loop, which would otherwise read past the end
    // when the text stops inside a sequence.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += len;
  }
  return true;
}

std::variant<std::string, std::string> fetch_readme_gist(const std::string& full_name) {
  const auto fail = [](std::string t) { return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(t)); };
  const std::size_t slash = full_name.find('/');
  const std::string login = full_name.substr(0, slash), repo = full_name.substr(slash + 1);
  if (!valid_login(login) || validate_repo_name(full_name)) return fail(fmt::format("invalid repository name '{}'", full_name));
  // Login and name are encoded separately so that the slashes between the path segments stay as
  // they are.
  const GithubResult r = github_rest_get("repos/" + percent_encode(login) + "/" + percent_encode(repo) + "/readme");
  if (!r.ok()) return fail(r.error());
  if (!r.json().is_object()) return fail("no README found");
  auto url = r.json().find("download_url");
  if (url == r.json().end() || !url->is_string()) return fail("no README found");
  auto body = download_readme(url->get<std::string>());
  // The download error has the same variant type and index as this method's own failures, so it is
  // handed on unchanged.
  if (body.index() == 1) return body;
  const std::string& text = std::get<0>(body);
  if (!valid_utf8(text)) return fail("README decode error: the body is not valid UTF-8");
  return std::variant<std::string, std::string>(std::in_place_index<0>, readme_gist(text, badge_host()));
}

}  // namespace

// Splits the body into lines, drops blank, markup, image and badge lines, and keeps the rest up to
// a size limit. Lines are filtered by their trimmed form but kept with their indentation, so
// nested lists and code stay readable.
std::string readme_gist(std::string_view body, std::string_view host) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    std::string line(body.substr(start, nl - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  std::vector<std::string> kept;
  std::size_t total = 0;
  bool cut = false;
  for (const std::string& line : lines) {
    const std::string t = trim_blank(line);
    // The test for an empty host is needed because searching for an empty string succeeds at
    // position 0, which would drop each line.
    if (t.empty() || t.starts_with("<") || t.starts_with("![") || t.find("badge") != std::string::npos ||
        (!host.empty() && t.find(host) != std::string::npos)) {
      continue;
    }
    kept.push_back(line);
    total += line.size();
    // The limit is tested after adding, so the line that crosses it is kept whole. With lines of
    // 60 bytes, twenty make exactly 1200 and pass; the twenty-first makes 1260 and ends the loop.
    if (total > 1200 || kept.size() >= 25) {
      cut = true;
      break;
    }
  }
  if (cut) kept.push_back("… (README truncated)");
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
  return out;
}

std::string drill_screen(const std::vector<StargazerProfile>& profiles, const std::string& element_id) {
  if (element_id.size() > 6 && element_id.starts_with("cohort:")) {
    const std::string key = element_id.substr(7);
    if (auto c = cohort_from_key(key)) return render_cohort_list(*c, profiles);
    return fmt::format("unknown cohort '{}'. Try: established, single, prolific, casual, dormant, consumers", key);
  }
  // The "user:" prefix is optional: an id with no known prefix is read as a login.
  std::string rest = element_id.starts_with("user:") ? element_id.substr(5) : element_id;
  std::string login = rest;
  std::optional<std::string> repo_part;
  // For "user:octo/repo:engine/readme", `rest` is "octo/repo:engine/readme" and the marker sits at
  // 4, so the login is "octo" and the part from 10 on is "engine/readme". Cutting the last 7
  // characters below leaves "engine".
  if (const std::size_t at = rest.find("/repo:"); at != std::string::npos) {
    login = rest.substr(0, at);
    repo_part = rest.substr(at + 6);
  }
  const auto person = std::find_if(profiles.begin(), profiles.end(),
                                   [&](const StargazerProfile& p) { return ascii_iequal(p.login, login); });
  if (person == profiles.end()) return fmt::format("no such stargazer in this screen: '{}'", login);
  if (!repo_part) return render_portfolio(*person);
  bool readme = false;
  if (repo_part->size() > 6 && repo_part->ends_with("/readme")) {
    repo_part->resize(repo_part->size() - 7);
    readme = true;
  }
  // The README branch comes after this lookup, so a repository that isn't in the stored profile
  // never causes a request.
  const auto repo = std::find_if(person->repos.begin(), person->repos.end(),
                                 [&](const RepoSummary& r) { return ascii_iequal(r.name, *repo_part); });
  if (repo == person->repos.end()) return fmt::format("{} has no repo '{}' in this screen", login, *repo_part);
  if (!readme) return render_repo_detail(login, *repo);
  const std::string full_name = login + "/" + *repo_part;
  auto gist = fetch_readme_gist(full_name);
  if (gist.index() == 1) return std::get<1>(gist);
  return fmt::format("README — {}\n\n{}", full_name, std::get<0>(gist));
}

}  // namespace tovlex::quillet::screen

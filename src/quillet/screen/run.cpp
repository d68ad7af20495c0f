// `run_screen`: the people of a seed, their repositories and the enrichment steps, all through
// the GitHub client (the manifest download excepted), one request at a time. Every login and
// repository name goes into a request path percent-encoded, and a login that GitHub could not
// have is never sent at all.
#include <algorithm>
#include <fmt/format.h>

#include <unicode/utf8.h>

#include "engine/datatypes/unicode_case.h"
#include "quillet/github_client.h"
#include "quillet/github_http.h"
#include "quillet/screen/screen.h"

namespace tovlex::quillet::screen {

namespace {

using Json = nlohmann::json;

// Turns a seed into scored profiles in stages that depend on each other. run_screen resolves the
// seed to logins, lists repositories per login and builds the profiles, then marks adopters, since
// the choice of people for the costlier requests depends on that mark. Scoring comes last because
// it reads the follower counts fetched just before. The listing helpers return an error text in
// place of their result, while the enrichment helpers return an empty value, so one failed
// enrichment costs a signal and not the run. The word set here keeps filler words out of derived
// keywords.
const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {
      "a", "an", "the", "and", "or", "of", "to", "in", "on", "for", "with", "is", "it", "its", "via",
      "using", "used", "based", "written", "powered", "support", "library", "lib", "tool", "tools",
      "framework", "simple", "lightweight", "fast", "high", "performance", "easy", "small", "modern",
      "minimal", "your", "you", "this", "that", "from", "by", "as", "at", "be", "are"};
  return words;
}

// "owner/name" with each side percent-encoded (validated names pass unchanged).
std::string repo_path(std::string_view full_name) {
  // Only the first slash is a separator, so the encoder never sees it; a name without a slash is
  // encoded as a whole.
  const std::size_t slash = full_name.find('/');
  if (slash == std::string_view::npos) return percent_encode(full_name);
  return percent_encode(full_name.substr(0, slash)) + "/" + percent_encode(full_name.substr(slash + 1));
}

// A listing that failed because GitHub throttled us: the client's rate-limit text, or a 429 that
// outlived the retries.
bool is_rate_limit(const std::string& error) {
  // The match is case-sensitive and rests on the client's wording. run_screen stops on true but
  // goes on to the next person on false, so a throttling text that no longer matched would mark
  // the remaining people as failed one by one.
  return error.find("rate limit") != std::string::npos || error.find("status code 429") != std::string::npos ||
         error.find("GitHub API error (429)") != std::string::npos;
}

// The unsigned test comes first because the library also calls unsigned values integers, and one
// above the signed 64-bit range must not pass through the signed read. Negative numbers, fractions
// such as 3.0 and non-numbers give no count.
std::optional<std::uint64_t> count_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Gives the logins newest star first, without the repository's owner, or an error text that
// run_screen hands on as its own result.
std::variant<std::vector<std::string>, std::string> fetch_stargazer_logins(const std::string& repo) {
  if (auto refusal = validate_repo_name(repo)) return *refusal;
  auto pages = github_rest_get_pages("repos/" + repo_path(repo) + "/stargazers?per_page=100", 0, 0);
  if (auto* e = std::get_if<std::string>(&pages)) {
    if (e->find("GitHub API forbidden") == std::string::npos) return *e;
    return fmt::format(
        "{}\n\nListing stargazers over the REST API needs a classic token with the `repo` scope, or a "
        "fine-grained PAT granting Contents: Read and write on {} — GitHub gates the public star list behind "
        "`contents=write`. To avoid widening the token, seed the screen with `users=` instead: `gh api "
        "repos/{}/stargazers --paginate --jq '.[].login'` produces the login list, and `users=` seeding needs "
        "no repo permission. The only loss is the auto-derivation of keywords/stack from the seed repo — pass "
        "`keywords=`/`stack=` explicitly to replace it.",
        *e, repo, repo);
  }
  // GitHub logins ignore case, so the owner is compared in lower case: for "Ann/tool" a star by
  // "ann" is dropped.
  const std::string owner = ascii_lower(repo.substr(0, repo.find('/')));
  std::vector<std::string> logins;
  for (const Json& v : std::get<0>(pages)) {
    if (!v.is_object()) continue;
    auto it = v.find("login");
    if (it == v.end() || !it->is_string()) continue;
    const std::string login = it->get<std::string>();
    if (ascii_lower(login) != owner) logins.push_back(login);
  }
  // GitHub lists stars oldest first. run_screen shortens the list from its end, so without the
  // reversal a cap would keep the oldest stars.
  std::reverse(logins.begin(), logins.end());
  return logins;
}

// Returns keywords first and languages second. If the repository request fails, both stay empty
// and the languages are not requested; if only the languages fail, the keywords are still
// returned.
std::pair<std::vector<std::string>, std::vector<std::string>> derive_seed_keywords(const std::string& repo) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  const GithubResult info = github_rest_get("repos/" + repo_path(repo));
  if (!info.ok()) return out;
  auto& keywords = out.first;
  // Adds unseen words that are not stop words, with the minimum length in bytes. Topics use 3 and
  // the description 4, so "gpu" is taken from a topic but not from the description.
  auto add_words = [&keywords](const std::string& text, std::size_t min_len) {
    for (const std::string& w : tokenize_words(text)) {
      if (w.size() >= min_len && !stop_words().contains(w) &&
          std::find(keywords.begin(), keywords.end(), w) == keywords.end()) {
        keywords.push_back(w);
      }
    }
  };
  const Json& j = info.json();
  if (j.is_object()) {
    if (auto it = j.find("topics"); it != j.end() && it->is_array()) {
      for (const Json& t : *it) {
        if (t.is_string()) add_words(t.get<std::string>(), 3);
      }
    }
    if (auto it = j.find("description"); it != j.end() && it->is_string()) add_words(it->get<std::string>(), 4);
    // Topic words were added before description words, so the cut to 14 drops description words
    // first.
    if (keywords.size() > 14) keywords.resize(14);
  }
  const GithubResult langs = github_rest_get("repos/" + repo_path(repo) + "/languages");
  if (langs.ok() && langs.json().is_object()) {
    std::vector<std::pair<std::string, std::uint64_t>> sized;
    for (auto it = langs.json().begin(); it != langs.json().end(); ++it) {
      if (auto c = count_of(it.value())) sized.emplace_back(it.key(), *c);
    }
    // The JSON object iterates its keys in sorted order and the sort is stable, so equal sizes
    // stay alphabetical: C 100, Go 900, Rust 900 gives Go, then Rust.
    std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t i = 0; i < sized.size() && i < 2; ++i) out.second.push_back(sized[i].first);
  }
  return out;
}

struct UserRepos {
  std::vector<RepoSummary> repos;
  bool truncated = false;
};

// The listing is sorted by last push, so the cap keeps the most recently pushed repositories. An
// impossible login returns an error before a request is made, which run_screen treats as a failed
// listing for that person.
std::variant<UserRepos, std::string> fetch_user_repos(const std::string& login, std::uint64_t cap) {
  if (!valid_login(login)) return fmt::format("invalid GitHub login '{}'", login);
  auto pages = github_rest_get_pages("users/" + percent_encode(login) + "/repos?sort=pushed&per_page=100", 0, 0);
  if (auto* e = std::get_if<std::string>(&pages)) return *e;
  const auto& items = std::get<0>(pages);
  UserRepos out;
  for (std::size_t i = 0; i < items.size() && i < cap; ++i) out.repos.push_back(parse_repo_summary(items[i]));
  out.truncated = items.size() >= cap;
  return out;
}

// A character that would continue the package name: then the match is part of a longer word.
bool continues_word(std::string_view text, std::size_t at, bool before) {
  // The ICU macros work on signed 32-bit offsets and step over a whole UTF-8 character, so a
  // non-ASCII letter beside the match is seen as a letter and not as a stray byte. The start and
  // end of the text count as word boundaries.
  const auto n = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  if (before) {
    if (i == 0) return false;
    U8_PREV(text.data(), 0, i, c);
  } else {
    if (i >= n) return false;
    U8_NEXT(text.data(), i, n, c);
  }
  // Hyphen and underscore join package names, so "serde" is not found in "serde_json" nor "tokio"
  // in "tokio-util".
  return c == '-' || c == '_' || alphanumeric_char(c);
}

// The manifest's first line that names `package` as a whole word, as written.
std::optional<std::string> declaring_line(const std::string& body, const std::string& package) {
  const std::string p = to_lower_full(package);
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    std::string line = body.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lower-casing can change the byte length of non-ASCII text, so the offset found here is valid
    // in the lowered copy only. The boundary checks therefore read that copy, while the caller
    // gets the original line.
    const std::string lower = to_lower_full(line);
    const std::size_t at = lower.find(p);
    // An empty package name would be found at offset 0 of every line, hence the extra test.
    if (at != std::string::npos && !p.empty()) {
      if (!continues_word(lower, at, true) && !continues_word(lower, at + p.size(), false)) return line;
    }
    // A line that ends at the end of the body is the last one, with or without a final newline.
    if (nl == body.size()) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// Maps lower-cased logins to the evidence line shown for them. It makes one search per manifest
// name and reads a single page of up to 30 hits, so a missing entry does not prove that a person
// does not use the package.
std::map<std::string, std::string> find_dependents(const std::string& package, const std::vector<std::string>& logins) {
  std::set<std::string> screened;
  for (const std::string& l : logins) screened.insert(ascii_lower(l));
  std::map<std::string, std::string> found;
  for (const char* manifest : {"Cargo.toml", "pyproject.toml", "requirements.txt", "package.json"}) {
    // The "+" is the query's space: GitHub reads two qualifiers, the package and the file name.
    const std::string query = percent_encode(package) + "+" + percent_encode(std::string("filename:") + manifest);
    const GithubResult r = github_rest_get("search/code?q=" + query + "&per_page=30");
    // A failed search skips this manifest name and keeps what the others found.
    if (!r.ok() || !r.json().is_object()) continue;
    auto items = r.json().find("items");
    if (items == r.json().end() || !items->is_array()) continue;
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      std::string full_name, path;
      if (auto repo = item.find("repository"); repo != item.end() && repo->is_object()) {
        if (auto fn = repo->find("full_name"); fn != repo->end() && fn->is_string()) full_name = fn->get<std::string>();
      }
      if (auto pa = item.find("path"); pa != item.end() && pa->is_string()) path = pa->get<std::string>();
      const std::string owner = ascii_lower(full_name.substr(0, full_name.find('/')));
      // These checks come before the download, so a file is fetched only for a screened person who
      // has no evidence yet. The first confirmed hit wins, in the order of the manifest names.
      if (owner.empty() || !screened.contains(owner) || found.contains(owner)) continue;
      if (validate_repo_name(full_name)) continue;
      std::string encoded_path;
      // The path is encoded segment by segment so that its slashes remain separators:
      // "crates/core/Cargo.toml" is encoded as three pieces and joined again.
      std::size_t s = 0;
      while (s <= path.size()) {
        std::size_t slash = path.find('/', s);
        if (slash == std::string::npos) slash = path.size();
        if (!encoded_path.empty() || s > 0) encoded_path += "/";
        encoded_path += percent_encode(path.substr(s, slash - s));
        s = slash + 1;
      }
      HttpRequest req;
      req.url = github_raw_base() + "/" + repo_path(full_name) + "/HEAD/" + encoded_path;
      req.headers = {"User-Agent: quillet", "Authorization:"};
      const HttpOutcome out = shared_http_agent().send(req);
      // A failed download leaves the owner without an entry, so a later hit for the same person
      // can still supply the evidence. The same holds when the file does not name the package as a
      // whole word.
      if (!out.response || out.response->status >= 400) continue;
      auto line = declaring_line(out.response->body, package);
      if (!line) continue;
      std::string text = trim_blank(*line);
      found[owner] = fmt::format("{}/{}: {}", full_name, path, first_chars(text, 80));
    }
  }
  return found;
}

// No value means the count is unknown, which is different from zero followers; the profile's field
// then stays unset.
std::optional<std::uint64_t> fetch_followers(const std::string& login) {
  if (!valid_login(login)) return std::nullopt;
  const GithubResult r = github_rest_get("users/" + percent_encode(login));
  if (!r.ok() || !r.json().is_object()) return std::nullopt;
  auto it = r.json().find("followers");
  return it == r.json().end() ? std::nullopt : count_of(*it);
}

// Collects up to six distinct repositories owned by others, in the order the events list them. A
// failed request and a person without such activity both give an empty list.
std::vector<std::string> fetch_contributions(const std::string& login) {
  std::vector<std::string> out;
  if (!valid_login(login)) return out;
  const GithubResult r = github_rest_get("users/" + percent_encode(login) + "/events/public?per_page=100");
  if (!r.ok() || !r.json().is_array()) return out;
  const std::string me = ascii_lower(login);
  for (const Json& e : r.json()) {
    if (!e.is_object()) continue;
    auto type = e.find("type");
    if (type == e.end() || !type->is_string()) continue;
    const std::string t = type->get<std::string>();
    // Starring and forking also appear as public events, but they are not contributions, so the
    // accepted types are named one by one.
    if (t != "PushEvent" && t != "IssuesEvent" && t != "PullRequestEvent" && t != "CommitCommentEvent") continue;
    auto repo = e.find("repo");
    if (repo == e.end() || !repo->is_object()) continue;
    auto name = repo->find("name");
    if (name == repo->end() || !name->is_string()) continue;
    const std::string n = name->get<std::string>();
    if (ascii_lower(n.substr(0, n.find('/'))) != me && std::find(out.begin(), out.end(), n) == out.end()) {
      out.push_back(n);
    }
  }
  if (out.size() > 6) out.resize(6);
  return out;
}

// Counts the person's own repositories that contain the whole stack. The limit bounds the
// repositories considered, and so the requests made, not the matches. With the stack Rust and
// Python, a repository holding Rust, Python and Shell counts, while one holding Rust alone does
// not.
std::uint64_t count_stack_combo_repos(const StargazerProfile& p, const std::vector<std::string>& stack, std::uint64_t limit) {
  if (limit == 0 || stack.empty()) return 0;
  std::uint64_t considered = 0, counted = 0;
  for (const RepoSummary& r : p.repos) {
    if (considered >= limit) break;
    if (r.fork || !r.language) continue;
    const std::string lang = ascii_lower(*r.language);
    // The primary language is already in the profile, so a repository whose main language is
    // outside the stack is ruled out without a request.
    if (std::none_of(stack.begin(), stack.end(), [&](const std::string& s) { return ascii_lower(s) == lang; })) continue;
    ++considered;
    if (!valid_login(p.login)) continue;
    const GithubResult langs = github_rest_get("repos/" + percent_encode(p.login) + "/" + percent_encode(r.name) + "/languages");
    if (!langs.ok() || !langs.json().is_object() || langs.json().empty()) continue;
    std::set<std::string> have;
    for (auto it = langs.json().begin(); it != langs.json().end(); ++it) have.insert(to_lower_full(it.key()));
    if (std::all_of(stack.begin(), stack.end(), [&](const std::string& s) { return have.contains(to_lower_full(s)); })) {
      ++counted;
    }
  }
  return counted;
}

}  // namespace

// Returns an error text only for an invalid seed or a failed stargazer listing. Later trouble is
// recorded in the summary's partial note and incomplete flag, and the profiles gathered so far are
// returned.
std::variant<ScreenResult, std::string> run_screen(const ScreenSeed& seed, const ScreenOptions& options_in) {
  ScreenResult result;
  // This refers to the options inside the result, so derived keywords and stack reach
  // build_profile and are also handed back to the caller.
  ScreenOptions& options = result.options;
  options = options_in;
  ScreenSummary& summary = result.summary;
  std::vector<std::string> logins;
  std::optional<std::string> package;
  if (const auto* repo = std::get_if<std::string>(&seed)) {
    if (auto refusal = validate_repo_name(*repo)) return *refusal;
    summary.label = "stargazers";
    if (options.keywords.empty() || options.stack.empty()) {
      auto [keywords, stack] = derive_seed_keywords(*repo);
      summary.rest_requests += 2;
      // A derived list fills only the side the caller left empty: given keywords are kept even
      // when the request was made to find the stack.
      if (options.keywords.empty() && !keywords.empty()) {
        options.keywords = keywords;
        summary.auto_keywords = keywords;
      }
      if (options.stack.empty() && !stack.empty()) {
        options.stack = stack;
        summary.auto_stack = stack;
      }
    }
    package = repo->substr(repo->rfind('/') + 1);
    auto listed = fetch_stargazer_logins(*repo);
    if (auto* e = std::get_if<std::string>(&listed)) return *e;
    logins = std::move(std::get<0>(listed));
    summary.total = logins.size();
    summary.rest_requests += summary.total / 100 + 1;
  } else {
    summary.label = "users";
    logins = std::get<1>(seed);
    summary.total = logins.size();
    // One impossible login rejects the whole list before the first request is sent.
    for (const std::string& l : logins) {
      if (!valid_login(l)) return fmt::format("invalid GitHub login '{}': a login is 1 to 39 of A-Z, a-z, 0-9 and '-'", l);
    }
  }
  // The total was taken before this cut, which is how the later comparison with the screened count
  // notices the cap.
  if (options.max_stargazers && logins.size() > *options.max_stargazers) logins.resize(*options.max_stargazers);

  auto& profiles = result.profiles;
  bool stopped = false;
  std::uint64_t failed = 0;
  for (const std::string& login : logins) {
    auto repos = fetch_user_repos(login, options.max_repos_per_user);
    if (auto* e = std::get_if<std::string>(&repos)) {
      // A rate limit ends the listing for everyone left, whereas another error affects this person
      // only.
      if (is_rate_limit(*e)) {
        summary.partial = fmt::format("GitHub rate limit hit after {} of {} stargazers — retry later or set max_stargazers",
                                      profiles.size(), logins.size());
        summary.incomplete = true;
        stopped = true;
        break;
      }
      // The empty profile keeps the person in the result, and the flag set next separates them
      // from someone who really has no repositories.
      profiles.push_back(build_profile(login, {}, false, options));
      profiles.back().listing_failed = true;
      ++failed;
      continue;
    }
    auto& ur = std::get<UserRepos>(repos);
    profiles.push_back(build_profile(login, std::move(ur.repos), ur.truncated, options));
  }
  summary.screened = profiles.size();
  summary.rest_requests += summary.screened;
  // The stopped test keeps the rate-limit note from being replaced by the cap note.
  if (!stopped && summary.screened < summary.total) {
    summary.partial = fmt::format("screened {} most-recent of {} stargazers (max_stargazers cap)", summary.screened, summary.total);
    summary.incomplete = true;
  }
  if (failed > 0) {
    const std::string note = fmt::format("the repositories of {} of {} stargazers could not be listed — they are left out of cohorts and ranks",
                                         failed, summary.screened);
    summary.partial = summary.partial ? *summary.partial + "; " + note : note;
    summary.incomplete = true;
  }

  // The package name exists only for a repository seed; a list of logins gets no adopter search.
  if (package) {
    summary.rest_requests += 4;
    std::vector<std::string> names;
    for (const auto& p : profiles) names.push_back(p.login);
    const auto found = find_dependents(*package, names);
    for (auto& p : profiles) {
      auto it = found.find(ascii_lower(p.login));
      if (it != found.end()) {
        p.is_adopter = true;
        p.dependency_evidence = it->second;
      }
    }
  }

  // The lists from here on hold pointers into the profiles vector, so it must not grow or be
  // reordered until they are done with.
  std::vector<StargazerProfile*> candidates;
  for (auto& p : profiles) {
    if (p.is_adopter || p.is_lead || p.stack_match) candidates.push_back(&p);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const StargazerProfile* a, const StargazerProfile* b) {
    // Adopters come first, then leads, then larger stack sums, then more stars; full ties keep the
    // listing order. The cut to 15 below depends on this order and also bounds the contribution
    // requests.
    if (a->is_adopter != b->is_adopter) return a->is_adopter;
    if (a->is_lead != b->is_lead) return a->is_lead;
    if (stack_sum(*a) != stack_sum(*b)) return stack_sum(*a) > stack_sum(*b);
    return a->total_stars > b->total_stars;
  });
  if (candidates.size() > 15) candidates.resize(15);

  // Candidates go in first, so the cut to 20 can only drop people added for their stars: 15
  // candidates and 8 others make 23, and the last 3 go.
  std::vector<StargazerProfile*> follower_list = candidates;
  std::vector<StargazerProfile*> by_stars;
  for (auto& p : profiles) by_stars.push_back(&p);
  std::stable_sort(by_stars.begin(), by_stars.end(),
                   [](const StargazerProfile* a, const StargazerProfile* b) { return a->total_stars > b->total_stars; });
  for (std::size_t i = 0; i < by_stars.size() && i < 8; ++i) {
    if (std::find(follower_list.begin(), follower_list.end(), by_stars[i]) == follower_list.end()) {
      follower_list.push_back(by_stars[i]);
    }
  }
  if (follower_list.size() > 20) follower_list.resize(20);
  for (StargazerProfile* p : follower_list) {
    if (p->followers) continue;
    ++summary.rest_requests;
    if (auto f = fetch_followers(p->login)) p->followers = *f;
  }
  for (StargazerProfile* p : candidates) {
    ++summary.rest_requests;
    auto c = fetch_contributions(p->login);
    if (!c.empty()) p->contributes_to = std::move(c);
  }
  if (!options.stack.empty()) {
    std::vector<StargazerProfile*> matched;
    for (auto& p : profiles) {
      if (p.stack_match) matched.push_back(&p);
    }
    std::stable_sort(matched.begin(), matched.end(),
                     [](const StargazerProfile* a, const StargazerProfile* b) { return stack_sum(*a) > stack_sum(*b); });
    // At most five people with six repositories each are checked, so this step makes no more than
    // 30 language requests.
    for (std::size_t i = 0; i < matched.size() && i < 5; ++i) {
      matched[i]->stack_combo_repos = count_stack_combo_repos(*matched[i], options.stack, 6);
      summary.rest_requests += 6;
    }
  }
  // Popularity uses the followers fetched above, so scoring earlier would rank people on stars
  // alone.
  score_profiles(profiles);
  return result;
}

}  // namespace tovlex::quillet::screen

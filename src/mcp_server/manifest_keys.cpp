/*
 * Finds manifest keys that are not known and suggests near spellings, and gathers the extension
 * names that skills test. The key check compares exactly first; only a miss goes through the edit
 * distance to build the suggestion for the error. The gathering of names is separate and takes
 * inline skills before skill folders.
 */
#include "mcp_server/manifest_keys.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "quillet/error.h"
#include "quillet/server/manifest.h"
#include "quillet/server/skills.h"

namespace tovlex::mcp_server {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edits between the two texts, a swap of two neighbours counting as one.
std::size_t edits(std::string_view a, std::string_view b) {
  // Cell d[i][j] holds the edits between the first i characters of a and the first j of b; row and
  // column 0 stand for the empty text.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // For "ab" and "ba" the plain steps give 2; the swap takes d[0][0] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string listed(std::span<const std::string_view> keys) {
  std::string out;
  for (const std::string_view k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

}  // namespace

std::string close_keys(std::string_view key, std::span<const std::string_view> known) {
  const std::string low = lowered(key);
  // Longer keys take a second slip; a short one would match too much with two.
  const std::size_t reach = key.size() > 5 ? 2 : 1;
  std::vector<std::string_view> out;
  for (const std::string_view k : known) {
    if (lowered(k) == low || edits(low, lowered(k)) <= reach) out.push_back(k);
  }
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Three matches read `a`, `b` or `c`; no match leaves the text empty, which drops the "did you
    // mean" part of the refusal.
    if (i > 0) text += i + 1 == out.size() ? " or " : ", ";
    text += fmt::format("`{}`", out[i]);
  }
  return text;
}

// Names come back in the order found, and one tested by several skills is repeated.
std::vector<std::string> skill_extension_names(const quillet::Manifest& manifest) {
  std::vector<std::string> out;
  const auto take = [&](const std::optional<quillet::AppliesWhen>& when) {
    if (when && when->extension_enabled) out.push_back(*when->extension_enabled);
  };
  // Without a skills section no folder is looked at.
  if (!manifest.skills) return out;
  for (const quillet::SkillSource& source : *manifest.skills) {
    if (const auto* inline_skill = std::get_if<quillet::InlineSkill>(&source))
      take(inline_skill->applies_when);
  }
  // The skill folders, read quietly: the skill build reports what does not read.
  std::vector<std::string> dirs;
  const std::string base = std::filesystem::path(manifest.path).parent_path().string();
  for (const quillet::SkillSource& source : *manifest.skills) {
    if (const auto* pack = std::get_if<quillet::SkillPath>(&source))
      dirs.push_back(quillet::skills::expand_skill_path(pack->path, base));
  }
  dirs.push_back(quillet::skills::project_skills_dir(manifest.path));
  for (const std::string& dir : dirs) {
    std::error_code ec;
    // A folder that does not open sets ec, so the loop body never runs for it. The increment
    // writes ec anew, so an error from is_regular_file skips just that entry.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".md" || !it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string text;
      // At most the first 16384 bytes of a file reach the parser; gcount then trims the buffer to
      // what was read.
      text.resize(16384);
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      try {
        take(quillet::skills::parse_skill_file(text, it->path().string()).frontmatter.applies_when);
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

void refuse_unknown_keys(const nlohmann::json& mapping, std::string_view where,
                         std::span<const std::string_view> known) {
  if (!mapping.is_object()) return;
  for (const auto& [key, value] : mapping.items()) {
    // The match is exact, case included: a known key in other letter case is refused, and then
    // offered as the suggestion.
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::string meant = close_keys(key, known);
    throw quillet::Error(fmt::format(
        "{}.{} is not a key this server reads{} — nothing was started. The keys of {}: {}", where,
        key, meant.empty() ? std::string() : fmt::format(" (did you mean {}?)", meant), where,
        listed(known)));
  }
}

}  // namespace tovlex::mcp_server

// Revision requests: which revisions of a source a build covers, either the newest n stable
// releases of the repository's main tag family or an explicit list of revisions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovlex::quillet {

// A JSON integer reads as Count, a JSON array of strings as List.
struct RevsRequest {
  struct Count {
    std::uint64_t n = 0;
    bool operator==(const Count&) const = default;
  };
  struct List {
    std::vector<std::string> revs;
    bool operator==(const List&) const = default;
  };
  std::variant<Count, List> value;

  static RevsRequest count(std::uint64_t n) { return {Count{n}}; }
  static RevsRequest list(std::vector<std::string> revs) { return {List{std::move(revs)}}; }
  bool operator==(const RevsRequest&) const = default;
};

// One version-bearing tag: `prefix` is the text before the version's first digit (tags with
// the same prefix form a family), `version` its dotted numbers (at least one).
struct TagVersion {
  std::string tag;
  std::string prefix;
  std::vector<std::uint64_t> version;
  bool is_prerelease = false;
  bool operator==(const TagVersion&) const = default;
};

// The tags that carry a version, in input order. The version starts at the first digit that
// begins a run of digits and reads dotted runs from there; a run too large for 64 bits fails
// that start and the scan moves on. After the numbers, one "-", "." or "_" is dropped; a rest
// beginning (in any case) with "rc", "alpha", "beta", "dev" or "pre" marks a pre-release,
// anything else (nothing included) a stable release.
std::vector<TagVersion> classify_release_tags(const std::vector<std::string>& tags);

// Orders by the version numbers (a prefix of a longer list is smaller), then by the tag text
// bytewise. Whether a tag is a pre-release plays no part. Negative, zero or positive.
int version_order(const TagVersion& a, const TagVersion& b);

}  // namespace tovlex::quillet

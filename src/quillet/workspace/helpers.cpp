/*
 * Turns clock times into the inventory's fixed-place text and back, cuts command output into
 * trimmed lines, and walks a directory through an owned handle. Parsing relies on the digit
 * positions that formatting writes. A listing runs from open through repeated next calls until
 * none comes back; the handle is closed there or in the destructor, whichever is first.
 */
#include "quillet/workspace/helpers.h"

#include <cerrno>

#include <fmt/format.h>

#include "engine/datatypes/civil.h"
#include "engine/util/utf8.h"
#include "quillet/error.h"

namespace tovlex::quillet {

std::string format_utc_timestamp(std::int64_t unix_seconds) {
  // Division truncates towards zero, so -1 would otherwise give day 0 and a negative second.
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t secs = unix_seconds % 86400;
  const CivilDate d = civil_from_days(days);
  // For example 90061 is day 1 with 3661 seconds left, which prints as 1970-01-02T01:01:01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
  // Whole seconds, rounded towards the past like a clock's display.
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return format_utc_timestamp(static_cast<std::int64_t>(s));
}

namespace {

// Refuses signs and blanks as well as letters. There is no overflow check, so callers must keep
// fields short; here they have at most four digits.
std::optional<std::int64_t> decimal_field(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_utc_seconds(std::string_view text) {
  // 19 bytes is the length of YYYY-MM-DDTHH:MM:SS. Every substr below then starts inside the text
  // and cannot throw. The separators between the fields are not compared.
  if (text.size() < 19) return std::nullopt;
  const auto year = decimal_field(text.substr(0, 4));
  const auto month = decimal_field(text.substr(5, 2));
  const auto day = decimal_field(text.substr(8, 2));
  const auto hour = decimal_field(text.substr(11, 2));
  const auto minute = decimal_field(text.substr(14, 2));
  const auto second = decimal_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t t = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  if (t < 0) return std::nullopt;
  return t;
}

std::vector<std::string> non_empty_trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Without a line feed the last line was the whole rest, and emptying the text ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string_view t = trim_unicode_white_space(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

DirListing DirListing::open(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    throw Error::with_os_error("failed to read directory " + utf8_lossy(dir), errno);
  }
  return DirListing(d, dir);
}

DirListing::~DirListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string> DirListing::next() {
  if (dir_ == nullptr) return std::nullopt;
  while (const dirent* e = ::readdir(dir_)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Copied because the next readdir may overwrite the entry.
    return std::string(name);
  }
  ::closedir(dir_);
  // Null makes later calls return none and keeps the destructor from closing the handle twice.
  dir_ = nullptr;
  return std::nullopt;
}

bool is_hidden_name(std::string_view name) {
  // Replacement only changes bytes that are not UTF-8, and "." is, so the first byte decides.
  return !name.empty() && name.front() == '.';
}

std::vector<std::string> visible_dir_entries(DirListing& listing) {
  std::vector<std::string> out;
  while (auto name = listing.next()) {
    if (!is_hidden_name(*name)) out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace tovlex::quillet

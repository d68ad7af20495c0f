// Small helpers of the workspace: the time texts of the inventory, the lines of a command's
// output, and directory listings without hidden entries.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex::quillet {

// YYYY-MM-DDTHH:MM:SS in UTC (the year at least four digits), without fraction or zone: the
// time text of the inventory. A time before 1970 is taken as 1970-01-01T00:00:00.
std::string format_utc_timestamp(std::int64_t unix_seconds);
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);

// The time text back as seconds since 1970: the fields are read at their fixed places in the
// first 19 bytes (what follows, such as a "Z", is not looked at) and not range-checked. None
// when the text is shorter, a field is not a decimal number, or the time is before 1970.
std::optional<std::int64_t> parse_utc_seconds(std::string_view text);

// The lines of `text` split at line feeds, each trimmed of surrounding white space (a carriage
// return included), empty ones left out.
std::vector<std::string> non_empty_trimmed_lines(std::string_view text);

// An open directory listing. Entries come in the order the system gives them, "." and ".."
// left out.
class DirListing {
 public:
  // Fails with "failed to read directory {}" and the system error as cause.
  static DirListing open(const std::string& dir);
  DirListing(DirListing&& o) noexcept : dir_(o.dir_), path_(std::move(o.path_)) { o.dir_ = nullptr; }
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  DirListing& operator=(DirListing&&) = delete;
  ~DirListing();

  // The next entry's file name; none at the end. An entry the system cannot read ends the
  // listing as far as readdir lets us know, so there is nothing to skip past.
  std::optional<std::string> next();
  const std::string& path() const { return path_; }

 private:
  DirListing(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  DIR* dir_;
  std::string path_;
};

// The names of the listing's entries that do not begin with "." (read as UTF-8 with
// replacement), in listing order; the listing is used up.
std::vector<std::string> visible_dir_entries(DirListing& listing);

// True when `name`, read as UTF-8 with replacement, begins with ".".
bool is_hidden_name(std::string_view name);

}  // namespace tovlex::quillet

#include "engine/introspection/bug_report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/io/file/guarded_write.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/library_constants.h"
#include "engine/util/utf8.h"

namespace tovlex::introspection {
namespace {

bool report_is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every `</?[a-zA-Z!][^>]*>` removed, leftmost first; a match may span lines.
std::string report_remove_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      std::size_t j = i + 1;
      if (j < s.size() && s[j] == '/') ++j;
      if (j < s.size() && (report_is_ascii_letter(s[j]) || s[j] == '!')) {
        const std::size_t close = s.find('>', j + 1);
        if (close != std::string_view::npos) {
          i = close + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// U+0000-U+001F other than tab, line feed and carriage return, and U+007F-U+009F, removed.
// Bytes that are not UTF-8 pass through as they are.
std::string report_remove_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = utf8_decode(s.substr(i), c);
    if (len == 0) {
      out += s[i++];
      continue;
    }
    const bool control =
        (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F);
    if (!control) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// "```" becomes "\`\`\`": no text can close the fence it is placed in.
std::string report_escape_fences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 3) == "```") {
      out += "\\`\\`\\`";
      i += 3;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// "javascript:" in any ASCII case removed, scanning left to right.
std::string report_remove_script_links(std::string_view s) {
  constexpr std::string_view kLink = "javascript:";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= kLink.size() && ascii_iequals(s.substr(i, kLink.size()), kLink)) {
      i += kLink.size();
      continue;
    }
    out += s[i++];
  }
  return out;
}

// The first `max_chars` characters when the text holds more (a text of at most that many bytes
// holds no more characters than bytes).
std::string_view report_cap_length(std::string_view s, std::size_t max_chars) {
  if (s.size() <= max_chars) return s;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) return s.substr(0, i);
    ++chars;
  }
  return s;
}

std::string report_failure(std::string_view reason) {
  return "Failed to write bug report: " + std::string(reason);
}

// An exclusive advisory lock on the directory that holds the report file, held until
// destruction. Locking the directory rather than the file: the file is replaced by a rename, so
// a lock on the old file would not keep a second reporter from reading the new one too early.
// Where the directory cannot be locked (a file system without flock) the report goes on
// unlocked; a missing directory fails later, at the write.
class ReportDirLock {
 public:
  explicit ReportDirLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~ReportDirLock() {
    if (fd_ >= 0) {
      (void)::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  ReportDirLock(const ReportDirLock&) = delete;
  ReportDirLock& operator=(const ReportDirLock&) = delete;

 private:
  int fd_ = -1;
};

std::string report_parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a report replaces: `path` itself, or, when it is a symbolic link, the file it leads
// to, so that a linked report file is updated where it lives instead of being replaced by a
// plain file.
std::string report_target(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

struct ExistingReport {
  std::string text;
  mode_t mode = 0644;
};

// The current text of the report file (empty when there is none), or the reason it cannot be
// used. A file that is there but unreadable or not UTF-8 is never taken as empty: replacing it
// would lose the reports it holds.
std::optional<std::string> report_read_existing(const std::string& target, ExistingReport& out) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "reading '" + target + "': " + std::strerror(errno);
  }
  out.mode = st.st_mode & 07777;
  try {
    out.text = read_file(target);
  } catch (const EngineError& e) {
    return e.message();
  }
  if (!is_valid_utf8(out.text))
    return "'" + target + "' is not valid UTF-8 text; it was left as it is";
  return std::nullopt;
}

}  // namespace

std::string sanitize_report_text(std::string_view text) {
  std::string s(report_cap_length(text, kReportTextMaxChars));
  // Each removal can join the text around it into something the earlier steps would have
  // removed ("<<b>script>", "javajavascript:script:"), so the steps repeat until they change
  // nothing. Every round after the first removes characters, so the loop ends.
  for (;;) {
    std::string next = report_remove_script_links(
        report_escape_fences(report_remove_controls(report_remove_tags(s))));
    if (next == s) return s;
    s = std::move(next);
  }
}

std::string render_bug_report_section(std::string_view stamp, std::string_view query,
                                      std::string_view result, std::string_view expected,
                                      std::string_view description) {
  std::string out;
  out.reserve(160 + stamp.size() + query.size() + result.size() + expected.size() +
              description.size());
  out += "---\n\n### Bug Report — ";
  out += stamp;
  out += " | Tovlex v";
  out += kLibraryVersion;
  out += "\n\n**Query:**\n```cypher\n";
  out += query;
  out += "\n```\n\n**Result:**\n```\n";
  out += result;
  out += "\n```\n\n**Expected:**\n```\n";
  out += expected;
  out += "\n```\n\n**Description:**\n";
  out += description;
  out += "\n\n";
  return out;
}

std::string bug_report_timestamp(WallClock::time_point t) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

BugReportOutcome write_bug_report(std::string_view query, std::string_view result,
                                  std::string_view expected, std::string_view description,
                                  const std::optional<std::string>& path,
                                  std::optional<WallClock::time_point> now) {
  const std::string shown_path = path ? *path : std::string(kBugReportDefaultPath);
  const std::string stamp = bug_report_timestamp(now ? *now : utc_now());
  const std::string clean_query = sanitize_report_text(query);
  const std::string clean_result = sanitize_report_text(result);
  const std::string clean_expected = sanitize_report_text(expected);
  const std::string clean_description = sanitize_report_text(description);
  const std::string section = render_bug_report_section(stamp, clean_query, clean_result,
                                                        clean_expected, clean_description);
  if (shown_path.empty() || shown_path.find('\0') != std::string::npos)
    return {false, report_failure("the report path is empty or holds a NUL byte")};

  const std::string target = report_target(shown_path);
  const ReportDirLock lock(report_parent_dir(target));
  ExistingReport existing;
  if (std::optional<std::string> failure = report_read_existing(target, existing))
    return {false, report_failure(*failure)};

  std::string content;
  const std::string& old = existing.text;
  content.reserve(old.size() + section.size() + kBugReportTitle.size() + 2);
  if (old.empty()) {
    content.append(kBugReportTitle).append("\n\n").append(section);
  } else if (const std::size_t pair = old.find("\n\n"); pair != std::string::npos) {
    content.append(old, 0, pair + 2).append(section).append(old, pair + 2);
  } else {
    content.append(kBugReportTitle).append("\n\n").append(section).append(old);
  }
  try {
    DurableWriteOptions options;
    options.mode = existing.mode;
    graph_file::write_export_file(target, content, options);
  } catch (const EngineError& e) {
    // Other failures carry "{operation} '{path}': {reason}"; a not-found one (the folder is
    // missing) carries the path alone, so the system's reason is added here.
    if (e.io_kind() == IoKind::NotFound)
      return {false, report_failure("create '" + target + "': " + std::strerror(ENOENT))};
    return {false, report_failure(e.message())};
  }
  return {true, "Bug report saved to " + shown_path};
}

}  // namespace tovlex::introspection

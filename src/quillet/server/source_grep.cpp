// The grep tool's search: the ignore-aware walk, an optional override glob, and a line search
// with context over each file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "engine/util/utf8.h"
#include "quillet/server/source.h"
#include "quillet/server/source_walk.h"

namespace tovlex::quillet::source {

namespace fs = std::filesystem;

namespace {

// The compiled-size limit of a search pattern.
constexpr std::int64_t kPatternMaxMem = std::int64_t{100} << 20;

// A search holds a whole file (and its lines) at once, so a file past this size is passed
// over and named in the answer: a 400 MB log would otherwise take gigabytes.
constexpr std::uint64_t kGrepMaxFileBytes = std::uint64_t{32} << 20;
constexpr std::string_view kGrepMaxFileText = "32 MiB";

struct FileRead {
  std::optional<std::string> content;
  bool too_large = false;
};

FileRead read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  if (static_cast<std::uint64_t>(st.st_size) > kGrepMaxFileBytes) return {std::nullopt, true};
  std::string content;
  if (!read_whole_fd(fd, content)) return {};
  // A file that grew past the limit while it was read is passed over too.
  if (content.size() > kGrepMaxFileBytes) return {std::nullopt, true};
  return {std::move(content), false};
}

// A file opening with a UTF-16 byte-order mark, transcoded to UTF-8 (unpaired surrogates and a
// dangling byte become U+FFFD); a UTF-8 byte-order mark is dropped.
std::string transcode_bom(std::string content) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(content[i]); };
  if (content.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return content.substr(3);
  if (content.size() < 2) return content;
  const bool le = b(0) == 0xFF && b(1) == 0xFE;
  const bool be = b(0) == 0xFE && b(1) == 0xFF;
  if (!le && !be) return content;
  std::string out;
  out.reserve(content.size());
  std::size_t i = 2;
  const auto unit = [&](std::size_t at) -> char32_t {
    return le ? (b(at) | (b(at + 1) << 8)) : ((b(at) << 8) | b(at + 1));
  };
  while (i + 1 < content.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < content.size()) {
      const char32_t low = unit(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        tovlex::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    tovlex::append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  if (i < content.size()) tovlex::append_utf8(out, 0xFFFD);
  return out;
}

std::string trim_end(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && std::string_view(" \t\r\n\f\v").find(s[n - 1]) != std::string_view::npos) --n;
  return std::string(s.substr(0, n));
}

std::string shown(const fs::path& file, const fs::path& primary) {
  const fs::path rel = file.lexically_relative(primary);
  if (!primary.empty() && !rel.empty() && *rel.begin() != "..") return utf8_lossy(rel.native());
  return utf8_lossy(file.native());
}

// The alternatives of a pattern made only of literal text and "|" (the common "a|b|c" search),
// else none: such a pattern matches a text exactly when one alternative occurs in it, which a
// substring search finds much faster than the automaton.
std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern) {
  if (pattern.empty() || pattern.find_first_of("\\.+*?()[]{}^$") != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = pattern.find('|', start);
    const std::string_view piece = pattern.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (piece.empty()) return std::nullopt;  // an empty alternative matches everywhere
    out.emplace_back(piece);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

bool contains_any(std::string_view text, const std::vector<std::string>& needles) {
  for (const std::string& n : needles) {
    if (::memmem(text.data(), text.size(), n.data(), n.size()) != nullptr) return true;
  }
  return false;
}

}  // namespace

std::string grep_roots(const Roots& roots, const std::string& pattern, const GrepOptions& options) {
  if (roots.empty()) return "Error: no source roots configured.";
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(!options.case_insensitive);
  opts.set_max_mem(kPatternMaxMem);
  const RE2 re(pattern, opts);
  if (!re.ok()) return fmt::format("Error: invalid regex pattern: {}", re.error());

  std::optional<IgnoreRules> override_glob;
  bool override_negated = false;
  if (options.glob && !options.glob->empty() && *options.glob != "*") {
    std::string g = *options.glob;
    override_negated = g.starts_with('!');
    try {
      // A positive glob admits what it matches; the rule set answers Ignore for a match either way.
      override_glob = IgnoreRules::parse(override_negated ? g.substr(1) : g);
    } catch (const std::invalid_argument& e) {
      return fmt::format("Error: invalid glob pattern '{}': {}", *options.glob, e.what());
    }
    if (override_glob->empty()) override_glob.reset();
  }

  // Without line anchors, a pattern that finds nothing in the whole text finds no line either.
  const bool prefilter = pattern.find_first_of("^$") == std::string::npos &&
                         pattern.find("\\A") == std::string::npos &&
                         pattern.find("\\z") == std::string::npos;
  const auto literals = options.case_insensitive ? std::nullopt : literal_alternatives(pattern);
  const fs::path primary(roots.front());
  std::vector<std::string> out;
  std::uint64_t count = 0;
  const auto capped = [&] { return options.max_results && count >= *options.max_results; };
  bool stopped = false;
  std::vector<std::string> too_large;
  // Under an answer cap: the JSON size of the lines so far, and where the cut fell.
  constexpr std::uint64_t kNoteRoom = 900;
  const std::uint64_t room = options.cap && options.cap->text_bytes > kNoteRoom
                                 ? options.cap->text_bytes - kNoteRoom
                                 : 0;
  std::uint64_t used = 0;
  std::optional<std::pair<std::string, std::uint64_t>> cut_at;  // file, first line not shown

  walk_source_files(roots, [&](const fs::path& file, const std::string& root) {
    if (override_glob) {
      const std::string rel = file.lexically_relative(root).generic_string();
      const bool hit = override_glob->match(rel, false) == IgnoreRules::Verdict::Ignore;
      if (hit == override_negated) return true;
    }
    FileRead read = read_file(file);
    if (read.too_large) {
      too_large.push_back(shown(file, primary));
      return true;
    }
    auto& raw = read.content;
    if (!raw) return true;
    // Lines that are not UTF-8 are shown with U+FFFD: one Latin-1 comment must not hide a
    // file's other matches.
    std::string content = transcode_bom(std::move(*raw));
    if (!is_valid_utf8(content)) content = utf8_lossy(content);
    if (literals ? !contains_any(content, *literals) : prefilter && !RE2::PartialMatch(content, re)) {
      return true;  // no line can match when the whole text does not
    }
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < content.size();) {
      std::size_t nl = content.find('\n', start);
      if (nl == std::string::npos) nl = content.size();
      lines.emplace_back(content.data() + start, nl - start);
      start = nl + 1;
    }
    std::vector<char> is_match(lines.size(), 0);
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (RE2::PartialMatch(lines[i], re)) {
        is_match[i] = 1;
        matches.push_back(i);
      }
    }
    if (matches.empty()) return true;
    const std::string name = shown(file, primary);
    const std::size_t ctx = static_cast<std::size_t>(std::min<std::uint64_t>(options.context, lines.size()));
    std::size_t next = 0;  // the first line not yet written
    for (std::size_t m : matches) {
      const std::size_t lo = std::max(next, m > ctx ? m - ctx : 0);
      const std::size_t hi = std::min(lines.size() - 1, m + ctx);
      for (std::size_t i = lo; i <= hi; ++i) {
        const char sep = is_match[i] ? ':' : '-';
        std::string line = fmt::format("{}{}{}{}{}", name, sep, i + 1, sep, trim_end(lines[i]));
        if (options.cap) {
          const std::uint64_t size = json_text_size(line) + 2;
          if (used + size > room) {
            cut_at.emplace(name, i + 1);
            return false;
          }
          used += size;
        }
        out.push_back(std::move(line));
        if (is_match[i]) ++count;
        // Checked after every line, so a cap of 0 stops after the first one.
        if (capped()) {
          stopped = true;
          return false;
        }
      }
      next = std::max(next, hi + 1);
    }
    return true;
  });

  std::string passed_over;
  if (!too_large.empty()) {
    passed_over = fmt::format(
        "\n\n(not searched, being over the {} a search reads of one file: {}; read_source reads "
        "a slice of a file of any size, with its own `grep`)",
        kGrepMaxFileText, fmt::join(too_large, ", "));
  }
  if (out.empty() && !cut_at)
    return fmt::format("No matches for pattern '{}'.{}", pattern, passed_over);
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += '\n';
    text += out[i];
  }
  if (cut_at) {
    text += fmt::format(
        "\n\n(cut to keep to the response budget of {} bytes after {} matches; the next one is at "
        "or after {} line {}. Read on there with read_source(file_path='{}', grep=<this "
        "pattern>, start_line={}, max_chars={}), or narrow this search with glob= or "
        "max_results=)",
        options.cap->budget, count, cut_at->first, cut_at->second, cut_at->first, cut_at->second,
        options.cap->text_bytes);
  } else if (stopped || capped()) {
    text += fmt::format("\n\n(showing first {} matches — pass max_results=None for all)", *options.max_results);
  }
  text += passed_over;
  return text;
}

}  // namespace tovlex::quillet::source

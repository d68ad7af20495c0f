/*
 * Answers a query over the graph as Markdown text in steps that feed one another: score the nodes
 * of the listed types, sort and cut them down to the entry points, walk outwards from those to
 * related nodes, then print the entry points' lines from disk. The scoring helpers expect a query
 * that is already trimmed and lower-cased, which explore_digest does first. A path taken from a
 * node is opened only after it has been resolved and compared with the canonical directories
 * gathered for the digest. Missing properties and unreadable files turn into placeholder text
 * instead of errors.
 */
#include "engine/introspection/explore_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/utf8.h"

namespace tovlex::explore {
namespace {

constexpr std::string_view kExploreFence = "```";
constexpr std::size_t kExploreSignatureShown = 200;

std::optional<std::string> explore_display(const ValueRef& v) {
  if (!v.has_value()) return std::nullopt;
  return v->to_display_string();
}

// A value of another type counts as absent, so a line number stored as text or as a float is shown
// as 0 and gives the node no source excerpt.
std::optional<std::int64_t> explore_int(const ValueRef& v) {
  if (v.has_value() && v->is_int64()) return v->as_int64();
  return std::nullopt;
}

// Only `text` is lower-cased here; a query that still holds capitals would find nothing.
bool explore_folded_contains(const std::optional<std::string>& text,
                             std::string_view lowered_query) {
  return text && to_lower_full(*text).find(lowered_query) != std::string::npos;
}

// The fields every listed node shows; the score and signature are the ranking's business.
ExploreCandidate explore_candidate_of(const NodeView& view, std::uint32_t node,
                                      std::string node_type) {
  ExploreCandidate c;
  c.node = node;
  c.node_type = std::move(node_type);
  c.qualified_name = view.id().to_display_string();
  c.title = view.title().to_display_string();
  c.file_path = explore_display(view.property_by_name("file_path"));
  c.line_number = explore_int(view.property_by_name("line_number"));
  c.end_line = explore_int(view.property_by_name("end_line"));
  return c;
}

std::vector<ExploreCandidate> explore_score_candidates(const DirGraph& graph,
                                               std::string_view lowered_query) {
  const PinGuard pin = graph.backend.pin_reads();
  std::vector<ExploreCandidate> out;
  for (std::string_view type : kExploreEntityTypes) {
    std::optional<NodeList> nodes = graph.nodes_of_type(type);
    if (!nodes) continue;
    for (std::uint32_t node : nodes->to_vec()) {
      std::optional<NodeView> view = graph.backend.node_view(node);
      if (!view) continue;
      const std::string title = view->title().to_display_string();
      // The parts add up: a title of 9 bytes that contains the query gives 30 + 40 / 9 = 34, and
      // with hits in signature and docstring 34 + 10 + 5 = 49. A title that merely contains the
      // query gets at most 50 for itself, so even with both extras it stays below the 100 of an
      // equal title.
      std::uint32_t score = explore_title_score(title, to_lower_full(title), lowered_query);
      std::optional<std::string> signature = explore_display(view->property_by_name("signature"));
      if (explore_folded_contains(signature, lowered_query)) score += 10;
      const std::optional<std::string> docstring =
          explore_display(view->property_by_name("docstring"));
      if (explore_folded_contains(docstring, lowered_query))
        score += 5;
      // Dropped before the candidate is built, so names and paths are rendered for matches only.
      if (score == 0) continue;
      ExploreCandidate c = explore_candidate_of(*view, node, std::string(type));
      c.signature = std::move(signature);
      c.score = score;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The keys of the followed relationship types that this graph's interner holds under their own
// name (a type never written has no relationship to follow).
absl::flat_hash_set<InternedKey, InternedKeyHash> explore_followed_keys(const DirGraph& graph) {
  absl::flat_hash_set<InternedKey, InternedKeyHash> keys;
  for (std::string_view name : kExploreRelationshipTypes) {
    const InternedKey key = InternedKey::from_name(name);
    // Finding the key is not enough: the name held under it is compared too, so that a different
    // name sharing the key is not followed by mistake.
    if (const std::string* held = graph.interner.find(key); held && *held == name) keys.insert(key);
  }
  return keys;
}

// Breadth-first from the entry points along the followed types, both directions; the visited
// nodes other than the entry points that are of a listed type, sorted by qualified name.
std::vector<ExploreCandidate> explore_related(const DirGraph& graph,
                                                 const std::vector<ExploreCandidate>& entries,
                                                 std::uint64_t max_depth) {
  std::vector<ExploreCandidate> related;
  if (max_depth == 0) return related;
  const PinGuard pin = graph.backend.pin_reads();
  const auto keys = explore_followed_keys(graph);
  // Seeded with the entry points, which keeps them out of the related list and also ends the walk
  // on cycles. Candidates that matched but were cut from the ranking are not in it, so they can
  // still turn up as related.
  absl::flat_hash_set<std::uint32_t> visited;
  std::vector<std::uint32_t> level;
  for (const ExploreCandidate& e : entries)
    if (visited.insert(e.node).second) level.push_back(e.node);
  // Discovery order, so that equal qualified names still list in one order from run to run.
  std::vector<std::uint32_t> found;
  // Each round moves one step further: with a chain A, B, C, D, entry point A and a depth of 2, B
  // is found in the first round and C in the second, while D is not reached. An empty level ends
  // the walk early, however large the depth.
  for (std::uint64_t depth = 0; depth < max_depth && !level.empty(); ++depth) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t n : level) {
      for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
        EdgeCursor edges = graph.backend.edges_directed(n, d);
        while (std::optional<EdgeRef> e = edges.next()) {
          if (!keys.contains(e->connection_type)) continue;
          const std::uint32_t other = d == Direction::Outgoing ? e->target : e->source;
          // Marked when discovered, not when expanded, so a node reached over several edges enters
          // the next level once.
          if (visited.insert(other).second) next.push_back(other);
        }
      }
    }
    found.insert(found.end(), next.begin(), next.end());
    level = std::move(next);
  }
  for (std::uint32_t n : found) {
    std::optional<NodeView> view = graph.backend.node_view(n);
    if (!view) continue;
    std::optional<InternedKey> type_key = graph.backend.node_type_of(n);
    if (!type_key) continue;
    const std::string& type = graph.interner.resolve(*type_key);
    // The type is checked here and not during the walk: a node of an unlisted type is left out of
    // the list, but the nodes behind it are still reached through it.
    if (std::find(kExploreEntityTypes.begin(), kExploreEntityTypes.end(), type) ==
        kExploreEntityTypes.end())
      continue;
    related.push_back(explore_candidate_of(*view, n, type));
  }
  std::stable_sort(related.begin(), related.end(),
                   [](const ExploreCandidate& a, const ExploreCandidate& b) {
                     return a.qualified_name < b.qualified_name;
                   });
  return related;
}

// ---- source files ------------------------------------------------------------------------

std::optional<std::string> explore_real_path(const std::string& path) {
  // The C call would stop at an embedded NUL and resolve a shorter path than the one stored.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // With a null second argument realpath allocates the result, which has to be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// Both canonical: `path` is `dir` or below it, component by component.
bool explore_lies_inside(const std::string& path, const std::string& dir) {
  // The root directory needs its own case, as its slash is already the last byte: for "/etc" the
  // test below would look for a second slash at index 1 and find "e".
  if (dir == "/") return true;
  // The slash test keeps out siblings that share a prefix: "/src/application" starts with
  // "/src/app", but the byte at index 8 is "l".
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The places a stored path may be read from: the current directory and the source roots, in
// their canonical forms (roots that do not resolve hold nothing).
struct ExploreSourceAreas {
  std::vector<std::string> roots;        // as given, for joining
  std::vector<std::string> canonical;    // the current directory, then the roots that resolve
};

ExploreSourceAreas explore_source_areas(const std::vector<std::string>& roots, bool read_current_directory) {
  ExploreSourceAreas areas;
  areas.roots = roots;
  if (!read_current_directory) {
    for (const std::string& r : roots)
      if (std::optional<std::string> c = explore_real_path(r)) areas.canonical.push_back(*c);
    return areas;
  }
  // A process started from "/" (services, and agents' tool servers, often are) would open the
  // whole file system through the current directory; only an explicit root may do that.
  if (std::optional<std::string> cwd = explore_real_path("."); cwd && *cwd != "/")
    areas.canonical.push_back(*cwd);
  for (const std::string& r : roots)
    if (std::optional<std::string> c = explore_real_path(r)) areas.canonical.push_back(*c);
  return areas;
}

// The whole regular file at the canonical `real`, as UTF-8 text; none when it cannot be opened,
// is not a regular file or is not UTF-8. O_NOFOLLOW and O_NONBLOCK: a link swapped in after the
// check is not followed, and a FIFO never holds the caller.
std::optional<std::string> explore_read_text_file(const std::string& real) {
  const int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st{};
  // Checked on the open descriptor rather than on the path, so the answer is about the very file
  // that is read below.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // On a read error `out` is still empty, so a file that was read in part is given back as
      // unreadable and not as shortened text.
      if (n < 0) break;
      if (n == 0) {
        // Validated once the whole text is there, because a character may be split between two
        // reads.
        if (is_valid_utf8(text)) out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Tries the stored path as it stands, then below each root in the order given; the first place
// that is both allowed and readable wins. A place that fails does not end the search.
std::optional<std::string> explore_read_source(const std::string& stored,
                                               const ExploreSourceAreas& areas) {
  if (stored.empty() || stored.find('\0') != std::string::npos) return std::nullopt;
  // An absolute stored path replaces every root, so it names one place only.
  std::vector<std::string> places{stored};
  if (stored.front() != '/')
    for (const std::string& root : areas.roots)
      places.push_back(root.empty() ? stored : root + "/" + stored);
  for (const std::string& place : places) {
    std::optional<std::string> real = explore_real_path(place);
    if (!real) continue;
    // Judged on the resolved path, so ".." components and links are already worked out. A relative
    // path is tried against the current directory even when that is not an allowed area, but then
    // passes only if it ends up inside one of the roots.
    const bool allowed =
        std::any_of(areas.canonical.begin(), areas.canonical.end(),
                    [&](const std::string& dir) { return explore_lies_inside(*real, dir); });
    if (!allowed) continue;
    if (std::optional<std::string> text = explore_read_text_file(*real)) return text;
  }
  return std::nullopt;
}

// Lines at "\n" with a "\r" before it dropped; no empty last line after a final break.
std::vector<std::string_view> explore_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Right-aligned to five columns: 42 becomes "   42". Longer numbers are written in full and push
// their line to the right.
void explore_append_line_number(std::string& out, std::int64_t n) {
  const std::string digits = std::to_string(n);
  if (digits.size() < 5) out.append(5 - digits.size(), ' ');
  out += digits;
}

void explore_append_join(std::string& out, const std::vector<std::string>& parts,
                         std::string_view sep) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
}

void explore_render_source(std::string& out, const std::vector<ExploreCandidate>& entries,
                   const ExploreOptions& options, const std::vector<std::string>& roots) {
  out += "## Source\n\n";
  std::map<std::string, std::vector<LineRange>> files;  // byte order of the path
  for (const ExploreCandidate& e : entries) {
    if (!e.file_path || !e.line_number || !e.end_line) continue;
    // Line numbers come from node properties and may hold anything. A start of at least 1 is what
    // keeps the index n - 1 valid further down.
    if (*e.line_number <= 0 || *e.end_line < *e.line_number) continue;
    // Pushed in rank order, which merge_source_ranges keeps for ranges with the same start.
    files[*e.file_path].push_back({*e.line_number, *e.end_line, e.title});
  }
  if (files.empty()) return;
  const ExploreSourceAreas areas = explore_source_areas(roots, options.read_current_directory);
  std::uint64_t used = 0;
  for (auto& [path, ranges] : files) {
    // The ranges are moved out of the map, which is fine because each file is visited once.
    const std::vector<SourceSlice> slices = merge_source_ranges(std::move(ranges));
    const std::optional<std::string> text = explore_read_source(path, areas);
    if (!text) {
      out += "### `" + path + "`\n_could not read source_\n\n";
      continue;
    }
    out += "### `" + path + "`\n\n";
    const std::vector<std::string_view> lines = explore_split_lines(*text);
    const auto last = static_cast<std::int64_t>(lines.size());
    for (const SourceSlice& slice : slices) {
      // The file on disk may be shorter than the graph says; a slice that starts past its end is
      // skipped without using any budget.
      if (slice.start_line > last) continue;
      // Reached only with a budget of 0: any other budget is noticed right after the line that
      // uses it up, and that returns from inside the loop.
      if (used >= options.source_budget) {
        out += "_… truncated (source budget reached) …_\n\n";
        return;
      }
      out += "<!-- ";
      explore_append_join(out, slice.titles, ", ");
      out += " -->\n";
      out += kExploreFence;
      out += '\n';
      // A slice that runs past the end of the file is cut at the last line, which also bounds the
      // index into `lines`.
      const std::int64_t end = std::min(slice.end_line, last);
      for (std::int64_t n = slice.start_line; n <= end; ++n) {
        const std::size_t before = out.size();
        explore_append_line_number(out, n);
        out += "  ";
        out += lines[static_cast<std::size_t>(n - 1)];
        out += '\n';
        used += out.size() - before;
        if (used >= options.source_budget) {
          // The fence is closed first, so that the note stands outside the code block.
          out += kExploreFence;
          out += "\n_… truncated …_\n\n";
          return;
        }
      }
      out += kExploreFence;
      out += "\n\n";
    }
  }
}

// The signature cut at the last character boundary at or before 200 bytes, marked by "…".
std::string explore_shown_signature(const std::string& signature) {
  if (signature.size() <= kExploreSignatureShown) return signature;
  // The byte at `cut` is the first one dropped; while it is a continuation byte, the cut would
  // split a character and moves back. With a three-byte character at 199 to 201, byte 200 is a
  // continuation byte, so the cut moves to 199 and the whole character goes.
  std::size_t cut = kExploreSignatureShown;
  while (cut > 0 && (static_cast<unsigned char>(signature[cut]) & 0xC0) == 0x80) --cut;
  return signature.substr(0, cut) + "…";
}

void explore_append_location(std::string& out, const ExploreCandidate& c) {
  out += " — `";
  out += c.file_path ? *c.file_path : std::string("(unknown)");
  out += ':';
  out += std::to_string(c.line_number.value_or(0));
  out += '-';
  out += std::to_string(c.end_line.value_or(0));
  out += "`\n";
}

}  // namespace

std::uint32_t explore_title_score(std::string_view title, std::string_view lowered_title,
                                  std::string_view lowered_query) {
  if (lowered_title == lowered_query) return 100;
  if (lowered_title.find(lowered_query) == std::string_view::npos) return 0;
  const std::size_t bytes = std::max<std::size_t>(title.size(), 1);
  // Shorter titles score higher because the query makes up more of them: 10 bytes give 34, 40
  // bytes give 31. From 41 bytes on the integer division would give 0 anyway.
  return 30 + (bytes > 40 ? 0 : static_cast<std::uint32_t>(40 / bytes));
}

// Ranges 10-20, 21-30, 25-28 and 40-45 become 10-30 with three titles and 40-45 with one. Sorting
// by start means that a range can only join the last slice.
std::vector<SourceSlice> merge_source_ranges(std::vector<LineRange> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const LineRange& a, const LineRange& b) { return a.start < b.start; });
  std::vector<SourceSlice> slices;
  for (LineRange& r : ranges) {
    // The end + 1 is taken without overflow: a range may end at the largest line number.
    if (!slices.empty() && (slices.back().end_line == INT64_MAX ||
                            r.start <= slices.back().end_line + 1)) {
      SourceSlice& s = slices.back();
      // The maximum is needed because a nested range may end before the slice does: 25-28 must not
      // shorten 10-30.
      s.end_line = std::max(s.end_line, r.end);
      s.titles.push_back(std::move(r.title));
      continue;
    }
    slices.push_back({r.start, r.end, {std::move(r.title)}});
  }
  return slices;
}

std::string explore_digest(const DirGraph& graph, std::string_view query,
                           const ExploreOptions& options,
                           const std::vector<std::string>& source_roots) {
  const std::string_view trimmed = trim_unicode_white_space(query);
  // An empty query has to stop here: it is a substring of every title, so each node of a listed
  // type would match.
  if (trimmed.empty()) return "## Query\n\n_empty query_\n";
  const std::string lowered = to_lower_full(trimmed);

  std::vector<ExploreCandidate> entries = explore_score_candidates(graph, lowered);
  // Equal scores are ordered by qualified name, and nodes equal in both keep their scan order. The
  // cut below depends on this order, since it keeps the front of the list.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ExploreCandidate& a, const ExploreCandidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     return a.qualified_name < b.qualified_name;
                   });
  if (entries.size() > options.max_entities) entries.resize(options.max_entities);

  std::string out = "## Query\n\n`" + std::string(trimmed) + "`\n\n";
  if (entries.empty()) {
    out += "_No matching Function/Class/Interface nodes in this graph._\n";
    return out;
  }
  // Runs after the cut, so the walk starts from the listed entry points and not from every match.
  const std::vector<ExploreCandidate> related =
      explore_related(graph, entries, options.max_depth);

  out += "## Entry points (" + std::to_string(entries.size()) + ")\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ExploreCandidate& e = entries[i];
    out += std::to_string(i + 1) + ". **" + e.node_type + " `" + e.qualified_name + "`**";
    explore_append_location(out, e);
    if (e.signature && !e.signature->empty())
      out += "   signature: `" + explore_shown_signature(*e.signature) + "`\n";
  }
  out += '\n';
  if (!related.empty()) {
    out += "## Related (" + std::to_string(related.size()) + ")\n\n";
    for (const ExploreCandidate& r : related) {
      out += "- " + r.node_type + " `" + r.qualified_name + "`";
      explore_append_location(out, r);
    }
    out += '\n';
  }
  if (options.include_source) explore_render_source(out, entries, options, source_roots);
  return out;
}

}  // namespace tovlex::explore

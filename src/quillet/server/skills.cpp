/*
 * Loads skill documents from bundled, owned, inline, pack and project layers and merges them by
 * name into one set. Text from a file or a composed inline entry goes through parse_skill_file,
 * which splits front matter from body and has the front matter read into a record. resolve_layers
 * first gathers the layers, then merges them from lowest to highest precedence, then reports
 * overlaps and total size. The SkillLayers builders must run before it, since they decide which
 * layers it sees. A bad bundled document throws, while a bad owned, inline or directory entry is
 * logged and listed as skipped.
 */
#include "quillet/server/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "engine/util/utf8.h"
#include "quillet/server/logging.h"
#include "quillet/server/yaml_value.h"

namespace tovlex::quillet {
namespace {

void warn(std::string_view message, std::initializer_list<log::Field> fields) {
  log::event(log::Level::Warn, log::kSkillsTarget, message, fields);
}

// Adds a slash only when base lacks one: `a` and `b.md` give `a/b.md`, as do `a/` and `b.md`. An
// empty base gives rest alone, which keeps it relative instead of turning it into a path from the
// root.
std::string join_path(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += rest;
  return out;
}

// A NUL byte is ruled out first because c_str() would end there and stat would test a shorter path
// than the one given. stat follows symbolic links, so a link to a directory counts. A stat that
// fails for whatever cause reads as no directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The extension of a file name as path libraries define it: the text after the last dot, none
// for a name whose only dot leads it, and none for "." and "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  // `a.tar.md` gives `md`, `.md` gives none, and `a.` gives an empty extension, which differs from
  // none.
  if (name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Reads a regular file whole, refusing it before reading when it is over the hard limit. A
// FIFO or device named like a skill file is refused rather than read, so that it cannot stall
// the server's start.
struct FileRead {
  std::string text;
  // The bytes read, or the size fstat reported when the file was refused before reading.
  std::size_t size = 0;
  // When set, text is empty or cut off one byte past the limit, so test this before using text.
  bool too_large = false;
};

FileRead read_skill_bytes(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw SkillError::io(display_path(path), "the path holds a NUL byte");
  // Checked before opening too, so that a device node is never opened at all.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) throw SkillError::io(display_path(path), std::strerror(errno));
  if (S_ISDIR(before.st_mode)) throw SkillError::io(display_path(path), std::strerror(EISDIR));
  if (!S_ISREG(before.st_mode)) throw SkillError::io(display_path(path), "not a regular file");
  // Without O_NONBLOCK, opening a FIFO that took the file's place after the first stat would wait
  // for a writer. The fstat below then judges what was really opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw SkillError::io(display_path(path), std::strerror(errno));
  // Closes the descriptor on every exit below, throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw SkillError::io(display_path(path), std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw SkillError::io(display_path(path), std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) throw SkillError::io(display_path(path), "not a regular file");
  FileRead out;
  out.size = static_cast<std::size_t>(st.st_size);
  // A file of exactly the limit is accepted; a larger one is refused here without reading a byte.
  if (out.size > kSkillHardLimit) {
    out.too_large = true;
    return out;
  }
  // Read one byte beyond the limit so that a file that grew since fstat is still caught.
  std::string buf(kSkillHardLimit + 1, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop runs until end of file or a full
  // buffer. A full buffer holds limit + 1 bytes, which is what sets too_large below.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      // A signal interrupted the call before it delivered data, so asking again loses nothing.
      if (errno == EINTR) continue;
      throw SkillError::io(display_path(path), std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  out.size = got;
  out.too_large = got > kSkillHardLimit;
  out.text = std::move(buf);
  return out;
}

// One document measured against the limits under `path`: a TooLarge text when refused.
std::optional<std::string> over_hard_limit(std::size_t bytes, std::string_view path) {
  // The refusal comes back as text rather than as a throw, since accept_document skips the
  // document and carries on.
  if (bytes <= kSkillHardLimit) return std::nullopt;
  return SkillError::too_large(path, bytes, kSkillHardLimit).what();
}

}  // namespace

// ---- display texts -------------------------------------------------------------------------

std::string SkillLayer::fmt() const {
  // With no default label, a compiler can warn when a new kind is left out. Builtin shares the
  // final return, which also covers a value outside the enum.
  switch (kind) {
    case Kind::Project:
      return "project";
    case Kind::Pack:
      return fmt::format("pack:{}", text);
    case Kind::Owned:
      return fmt::format("owned:{}", text);
    case Kind::Inline:
      return "inline";
    case Kind::Builtin:
      break;
  }
  return "bundled";
}

// Prints the path as given, so its callers pass it through display_path first.
SkillError SkillError::io(std::string_view path, std::string_view system_error) {
  return {Kind::Io, fmt::format("skill I/O error at {}: {}", path, system_error)};
}
SkillError SkillError::missing_delimiter(std::string_view path) {
  return {Kind::MissingDelimiter,
          fmt::format("skill at {} is missing the `---` YAML frontmatter delimiter at the start of the file", path)};
}
SkillError SkillError::invalid_yaml(std::string_view path, std::string_view message) {
  return {Kind::InvalidYaml, fmt::format("skill frontmatter at {} is not valid YAML: {}", path, message)};
}
// Shares the InvalidYaml kind, so code that looks at the kind cannot tell excessive nesting from a
// syntax error; only the text differs.
SkillError SkillError::too_deep(std::string_view path, int limit, int line) {
  return {Kind::InvalidYaml,
          fmt::format("skill frontmatter at {} {}", path, yaml_nested_too_deeply_text(limit, line))};
}
SkillError SkillError::missing_field(std::string_view path, std::string_view field) {
  return {Kind::MissingField, fmt::format("skill at {} is missing required frontmatter field `{}`", path, field)};
}
SkillError SkillError::too_large(std::string_view path, std::size_t bytes, std::size_t limit) {
  return {Kind::TooLarge, fmt::format("skill at {} is {} bytes; exceeds the {} byte hard limit", path, bytes, limit)};
}
// Names both forms, because a relative or `~/` path in the manifest may resolve to somewhere
// unexpected.
SkillError SkillError::missing_path(std::string_view declared, std::string_view resolved) {
  return {Kind::MissingPath,
          fmt::format("skill path {} (resolved to {}) does not exist or is not a directory", declared, resolved)};
}
SkillError SkillError::builtin_malformed(std::string_view name, std::string_view message) {
  return {Kind::BuiltinMalformed, fmt::format("bundled skill `{}` is malformed: {}", name, message)};
}
SkillError SkillError::manifest_load(std::string_view path, std::string_view message) {
  return {Kind::ManifestLoad, fmt::format("manifest load failed at {}: {}", path, message)};
}

namespace skills {

// ---- one document --------------------------------------------------------------------------

ParsedSkill parse_skill_file(std::string_view text, std::string_view path) {
  // path serves only for messages, so a label will do for text that is no file. Tracing
  // `---\nname: a\n---\nBody`: open is 4, rest is `name: a\n---\nBody`, and the dashes at 8 stand
  // between two line breaks. The front is then `name: a\n` and body_start is 12, where `Body`
  // begins.
  std::size_t open = 0;
  // The delimiter must be the very first bytes; a byte order mark, a blank line or a space after
  // the dashes is refused.
  if (text.starts_with("---\n")) {
    open = 4;
  } else if (text.starts_with("---\r\n")) {
    open = 5;
  } else {
    throw SkillError::missing_delimiter(path);
  }
  const std::string_view rest = text.substr(open);
  // The closing "---" stands at a line start and ends its line (or the text); any other run of
  // three dashes (inside a line, longer, or followed by a blank) is passed over.
  std::optional<std::size_t> close;
  std::size_t body_start = 0;
  for (std::size_t at = rest.find("---"); at != std::string_view::npos; at = rest.find("---", at + 1)) {
    // Position 0 counts as a line start: the closing line then follows the opening one directly
    // and the front matter is empty.
    if (at != 0 && rest[at - 1] != '\n') continue;
    const std::size_t after = at + 3;
    if (after == rest.size()) {
      body_start = after;
    } else if (rest[after] == '\n') {
      body_start = after + 1;
    } else if (rest.substr(after).starts_with("\r\n")) {
      body_start = after + 2;
    } else {
      continue;
    }
    // The first match ends the search, so later `---` lines stay in the body as ordinary text.
    close = at;
    break;
  }
  if (!close) throw SkillError::missing_delimiter(path);
  const std::string front(rest.substr(0, *close));

  // Exactly one YAML document: an empty front matter, or a second document, is refused before
  // the record is read.
  try {
    // The nodes serve only to check syntax and to count documents; read_skill_frontmatter below
    // starts again from the text.
    const std::vector<YAML::Node> documents = YAML::LoadAll(front);
    if (documents.empty()) throw SkillError::invalid_yaml(path, "the front matter holds no YAML document");
    if (documents.size() > 1) {
      throw SkillError::invalid_yaml(
          path, "deserializing from YAML containing more than one document is not supported");
    }
  } catch (const YAML::DeepRecursion& e) {
    // Only the line is named: the scanner may have read past the level that was too deep.
    throw SkillError::too_deep(path, e.depth(), e.mark.line + 1);
  } catch (const YAML::Exception& e) {
    std::string message = e.msg;
    if (e.mark.line >= 0) message += fmt::format(" at line {} column {}", e.mark.line + 1, e.mark.column + 1);
    throw SkillError::invalid_yaml(path, message);
  }
  ParsedSkill out;
  try {
    out.frontmatter = read_skill_frontmatter(front);
  } catch (const FrontmatterError& e) {
    // Becomes a SkillError because that is the type load_skill_dir and accept_document catch in
    // order to skip one entry.
    throw SkillError::invalid_yaml(path, e.message);
  }
  // An empty string counts as missing, so a skill that leaves this function has both a name and a
  // description.
  if (out.frontmatter.name.empty()) throw SkillError::missing_field(path, "name");
  if (out.frontmatter.description.empty()) throw SkillError::missing_field(path, "description");
  out.body = std::string(rest.substr(body_start));
  return out;
}

// The order of checks matters: size comes first because the text is incomplete when too_large is
// set, and encoding comes before parsing so that the parser gets only valid UTF-8. Passing the
// soft limit logs a warning and does not stop the load.
Skill load_skill_file(const std::string& path, const SkillLayer& layer) {
  const std::string shown = display_path(path);
  FileRead read = read_skill_bytes(path);
  if (read.too_large) throw SkillError::too_large(shown, read.size, kSkillHardLimit);
  if (!is_valid_utf8(read.text)) throw SkillError::io(shown, "stream did not contain valid UTF-8");
  if (read.size > kSkillSoftLimit) {
    warn("skill exceeds the soft size limit; consider splitting",
         {{"path", shown}, {"bytes", std::to_string(read.size)}, {"soft_limit", std::to_string(kSkillSoftLimit)}});
  }
  ParsedSkill parsed = parse_skill_file(read.text, shown);
  return Skill{layer, std::move(parsed.frontmatter), std::move(parsed.body)};
}

// Loads the `.md` files directly inside dir, without descending into subdirectories. A missing
// directory gives an empty result, but one that exists and cannot be opened throws, and
// resolve_layers lets that through. A file that fails lands in skipped and leaves the others
// unaffected. Skills come in the order readdir yields them, which is unspecified.
DirLoad load_skill_dir(const std::string& dir, const SkillLayer& layer) {
  DirLoad out;
  if (!is_directory(dir)) return out;
  const std::string shown_dir = display_path(dir);
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) throw SkillError::io(shown_dir, std::strerror(errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{handle};
  for (;;) {
    // readdir returns null both at the end and on failure and sets errno only on failure, so errno
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) {
        // Copied at once, since the logging call may change the buffer strerror returned.
        const std::string why = std::strerror(errno);
        warn("failed to read directory entry; skipping", {{"dir", shown_dir}, {"error", why}});
        out.skipped.push_back({shown_dir, fmt::format("failed to read directory entry: {}", why)});
      }
      // A read error ends the scan too, and the skills loaded so far are kept.
      break;
    }
    const std::string_view name = entry->d_name;
    const auto ext = extension_of(name);
    // The comparison is case-sensitive, and other names are passed over without a warning or a
    // skipped entry.
    if (!ext || *ext != "md") continue;
    // A subdirectory named like `x.md` gets this far; load_skill_file refuses it and it is listed
    // as skipped.
    const std::string path = join_path(dir, name);
    try {
      out.skills.push_back(load_skill_file(path, layer));
    } catch (const SkillError& e) {
      warn("failed to load skill; skipping", {{"path", display_path(path)}, {"error", e.what()}});
      out.skipped.push_back({display_path(path), e.what()});
    }
  }
  return out;
}

// With base `/srv`, `/a` stays `/a` and `a` becomes `/srv/a`; with HOME `/home/u`, `~/a` becomes
// `/home/u/a`. When HOME is unset, `~/a` is treated as relative and gives `/srv/~/a`. The result
// is not checked for existence; with_manifest_skills does that.
std::string expand_skill_path(std::string_view declared, std::string_view base) {
  if (declared.starts_with("/")) return std::string(declared);
  if (declared.starts_with("~/")) {
    if (const char* home = std::getenv("HOME"); home != nullptr) return join_path(home, declared.substr(2));
  }
  return join_path(base, declared);
}

// Puts the directory beside the manifest, named after its stem: `/srv/app.yaml` gives
// `/srv/app.skills`, and a bare `app.yaml` gives `app.skills`. Only the text of the path is used,
// so the manifest need not exist.
std::string project_skills_dir(std::string_view manifest_path) {
  std::string_view trimmed = manifest_path;
  const std::size_t slash = trimmed.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash);
  std::string_view file = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // For `/app.yaml` the part before the slash is empty, and join_path would then return a relative
  // path.
  if (slash == 0) dir = "/";
  std::string stem;
  // A path without a usable file name gets a fixed stem: `/srv/` gives `/srv/manifest.skills`.
  if (file.empty() || file == "." || file == "..") {
    stem = "manifest";
  } else {
    const std::size_t dot = file.rfind('.');
    // Only the last extension is dropped, and a leading dot belongs to the stem: `a.b.yaml` gives
    // `a.b`, `.app` stays `.app`.
    stem = std::string(dot == std::string_view::npos || dot == 0 ? file : file.substr(0, dot));
  }
  return join_path(dir, stem + ".skills");
}

// ---- inline documents ----------------------------------------------------------------------

std::string compose_inline_document(const InlineSkill& s) {
  // Every text is written double-quoted, so that the reader gets back exactly the text that
  // went in (a name "true" or "~" stays that text).
  YAML::Emitter out;
  // An inline entry is written out as a document so that it meets the same parser and checks as
  // the other layers.
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << s.name;
  out << YAML::Key << "description" << YAML::Value << YAML::DoubleQuoted << s.description;
  if (!s.references_tools.empty()) {
    out << YAML::Key << "references_tools" << YAML::Value << YAML::BeginSeq;
    for (const std::string& t : s.references_tools) out << YAML::DoubleQuoted << t;
    out << YAML::EndSeq;
  }
  // Written as given, without checking here that it names a known delivery.
  if (s.delivery) out << YAML::Key << "delivery" << YAML::Value << YAML::DoubleQuoted << *s.delivery;
  // A condition is written only when set, so read_applies_when leaves the others unset when the
  // document is read back.
  if (s.applies_when) {
    const AppliesWhen& w = *s.applies_when;
    out << YAML::Key << "applies_when" << YAML::Value << YAML::BeginMap;
    if (w.graph_has_node_type) {
      out << YAML::Key << "graph_has_node_type" << YAML::Value << YAML::BeginSeq;
      for (const std::string& t : *w.graph_has_node_type) out << YAML::DoubleQuoted << t;
      out << YAML::EndSeq;
    }
    if (w.graph_has_property) {
      out << YAML::Key << "graph_has_property" << YAML::Value << YAML::BeginMap;
      out << YAML::Key << "node_type" << YAML::Value << YAML::DoubleQuoted << w.graph_has_property->node_type;
      out << YAML::Key << "prop_name" << YAML::Value << YAML::DoubleQuoted << w.graph_has_property->prop_name;
      out << YAML::EndMap;
    }
    if (w.tool_registered) {
      out << YAML::Key << "tool_registered" << YAML::Value << YAML::DoubleQuoted << *w.tool_registered;
    }
    if (w.extension_enabled) {
      out << YAML::Key << "extension_enabled" << YAML::Value << YAML::DoubleQuoted << *w.extension_enabled;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  std::string front;
  if (out.good()) {
    // The added line break makes the closing `---` start a line, as parse_skill_file requires.
    front = std::string(out.c_str()) + "\n";
  } else {
    // Written so that it fails to read: the entry is then skipped rather than admitted without
    // its fields or its gate.
    front = fmt::format("name: <unserialisable: {}>\n", out.GetLastError());
  }
  // Double quoting escapes line breaks, so a `---` line inside a name or description does not
  // close the front matter early. The body goes in unquoted, because the parser looks for no
  // delimiter after the closing one.
  std::string doc = fmt::format("---\n{}---\n{}", front, s.body);
  // The document ends in a line break, which becomes part of the body: `Hi` is read back as
  // `Hi\n`.
  if (s.body.empty() || s.body.back() != '\n') doc += '\n';
  return doc;
}

// ---- resolution ----------------------------------------------------------------------------

namespace {

// Holds the parsed skills by layer between reading and merging, so that the merge can use another
// order than the reading. The nested vectors keep one bucket per owned layer and per pack, in
// declared order, even when a bucket stays empty.
struct Accepted {
  std::vector<Skill> builtin;
  std::vector<std::vector<Skill>> owned;
  std::vector<Skill> inline_skills;
  std::vector<std::vector<Skill>> packs;
  std::vector<Skill> project;
};

// Owned and inline documents: measured, parsed, name-checked; a refusal is a warning and a
// skipped entry.
struct DocumentKind {
  // Log messages, one for each outcome that accept_document reports.
  const char* hard;
  const char* soft;
  const char* parse;
  const char* mismatch;  // null: no name check
  // Fills the mismatch text, as in `does not match the owned key x`.
  const char* key_word;
};

// Returns the skill, or nullopt after logging and adding one entry to skipped, so the caller
// reports nothing itself. The size measured is that of the whole document, front matter and
// delimiters included, not just the body.
std::optional<Skill> accept_document(const std::string& text, const std::string& path,
                                     const std::string& expected_name, const SkillLayer& layer,
                                     const DocumentKind& kind, std::vector<SkippedSkill>& skipped) {
  if (auto refusal = over_hard_limit(text.size(), path)) {
    warn(kind.hard, {{"path", path}, {"error", *refusal}});
    skipped.push_back({path, *refusal});
    return std::nullopt;
  }
  if (text.size() > kSkillSoftLimit) {
    warn(kind.soft, {{"path", path},
                     {"bytes", std::to_string(text.size())},
                     {"soft_limit", std::to_string(kSkillSoftLimit)}});
  }
  ParsedSkill parsed;
  try {
    parsed = parse_skill_file(text, path);
  } catch (const SkillError& e) {
    warn(kind.parse, {{"path", path}, {"error", e.what()}});
    skipped.push_back({path, e.what()});
    return std::nullopt;
  }
  if (kind.mismatch != nullptr && parsed.frontmatter.name != expected_name) {
    const std::string why = fmt::format("frontmatter name {} does not match the {} key {}",
                                        parsed.frontmatter.name, kind.key_word, expected_name);
    warn(kind.mismatch, {{"path", path}, {"error", why}});
    skipped.push_back({path, why});
    return std::nullopt;
  }
  return Skill{layer, std::move(parsed.frontmatter), std::move(parsed.body)};
}

constexpr DocumentKind kOwnedKind{"owned skill exceeds the hard size limit; skipping",
                                  "owned skill exceeds the soft size limit; consider splitting",
                                  "failed to parse owned skill; skipping", "owned skill name mismatch; skipping",
                                  "owned"};
// The null turns the name check off: the front matter is composed from the entry's own name, so
// there is no separate key to compare it with.
constexpr DocumentKind kInlineKind{"inline skill exceeds the hard size limit; skipping",
                                   "inline skill exceeds the soft size limit; consider splitting",
                                   "failed to parse inline skill; skipping", nullptr, "inline"};

}  // namespace

// Precedence rises from bundled through owned, inline and packs to project. If `lint` is bundled
// and also in two packs, the candidates are the bundled one, the second pack and the first pack,
// and the first pack wins. Gates are not evaluated here; they travel with the skills, and
// gate_context is copied into the result.
ResolvedSkills resolve_layers(const SkillLayers& layers) {
  ResolvedSkills out;
  out.gate_context = layers.gate_context;
  Accepted acc;

  // Pass 1: parse every layer.
  if (layers.include_builtin) {
    for (const auto& [name, text] : layers.builtin) {
      const std::string path = fmt::format("<bundled:{}>", name);
      ParsedSkill parsed;
      try {
        parsed = parse_skill_file(text, path);
      } catch (const SkillError& e) {
        // Rethrown under the bundled kind, so one malformed bundled document stops the whole
        // resolution instead of being skipped.
        throw SkillError::builtin_malformed(name, e.what());
      }
      // Merging goes by the front matter name, so a differing key would let the skill appear under
      // a name other than the one it was registered with.
      if (parsed.frontmatter.name != name) {
        throw SkillError::builtin_malformed(
            name, fmt::format("frontmatter name {} does not match the bundled key {}", parsed.frontmatter.name, name));
      }
      acc.builtin.push_back(Skill{SkillLayer::builtin(), std::move(parsed.frontmatter), std::move(parsed.body)});
    }
    // Owned layers sit inside the include_builtin condition, so turning that flag off drops them
    // as well.
    for (const OwnedLayer& owned : layers.owned) {
      // The bare text keeps the label at `<owned:x:name>`; fmt() would give
      // `<owned:owned:x:name>`.
      const std::string label = owned.layer.kind == SkillLayer::Kind::Owned ? owned.layer.text : owned.layer.fmt();
      // The reference stays valid because acc.owned does not grow again until the next round.
      auto& bucket = acc.owned.emplace_back();
      for (const auto& [name, text] : owned.documents) {
        const std::string path = fmt::format("<owned:{}:{}>", label, name);
        if (auto skill = accept_document(text, path, name, owned.layer, kOwnedKind, out.skipped)) {
          bucket.push_back(std::move(*skill));
        }
      }
    }
  }
  for (const InlineSkill& entry : layers.inline_skills) {
    const std::string path = fmt::format("<inline:{}>", entry.name);
    if (auto skill = accept_document(compose_inline_document(entry), path, entry.name, SkillLayer::inline_layer(),
                                     kInlineKind, out.skipped)) {
      acc.inline_skills.push_back(std::move(*skill));
    }
  }
  for (const SkillPack& pack : layers.packs) {
    DirLoad loaded = load_skill_dir(pack.dir, SkillLayer::pack(display_path(pack.dir)));
    acc.packs.push_back(std::move(loaded.skills));
    for (auto& s : loaded.skipped) out.skipped.push_back(std::move(s));
  }
  if (layers.project_dir) {
    DirLoad loaded = load_skill_dir(*layers.project_dir, SkillLayer::project());
    acc.project = std::move(loaded.skills);
    for (auto& s : loaded.skipped) out.skipped.push_back(std::move(s));
  }

  // Pass 2: merge by name, lowest precedence first; a later insert wins.
  std::map<std::string, std::vector<SkillLayer>, std::less<>> candidates;
  // Records the layer, then replaces any earlier skill of that name whole. Nothing is combined
  // field by field, so a gate or tool list from a lower layer does not carry over. The last
  // candidate recorded is therefore the winner.
  const auto insert = [&](const Skill& skill) {
    candidates[skill.frontmatter.name].push_back(skill.layer);
    out.skills.insert_or_assign(skill.frontmatter.name, skill);
  };
  for (const Skill& s : acc.builtin) insert(s);
  for (const auto& layer : acc.owned) {
    for (const Skill& s : layer) insert(s);
  }
  for (const Skill& s : acc.inline_skills) insert(s);
  // Directories from the last declared to the first, so the first declared wins among them.
  for (auto it = acc.packs.rbegin(); it != acc.packs.rend(); ++it) {
    for (const Skill& s : *it) insert(s);
  }
  for (const Skill& s : acc.project) insert(s);

  // Pass 3: report.
  for (const auto& [name, layers_of_name] : candidates) {
    // Two files in one directory that share a name also count as two candidates, and the one
    // readdir yielded later is kept.
    if (layers_of_name.size() < 2) continue;
    std::vector<std::string> shown;
    for (const SkillLayer& l : layers_of_name) shown.push_back(l.fmt());
    const auto winner = out.skills.find(name);
    log::event(log::Level::Info, log::kSkillsTarget, "skill resolved across multiple layers",
               {{"skill", name},
                {"candidates", quote_list(shown)},
                {"winner", winner == out.skills.end() ? std::string("<none>") : winner->second.layer.fmt()}});
  }
  std::size_t total = 0;
  // Adds up the bodies of the winners only, since overridden skills are gone by now. Exceeding the
  // limit logs a warning and drops nothing.
  for (const auto& [name, skill] : out.skills) total += skill.body.size();
  if (total > kSkillSessionLimit) {
    warn("total resolved skill body size exceeds session limit; consider trimming or splitting skills",
         {{"total_bytes", std::to_string(total)},
          {"limit", std::to_string(kSkillSessionLimit)},
          {"skill_count", std::to_string(out.skills.size())}});
  }
  return out;
}

}  // namespace skills

// ---- the layers from a manifest --------------------------------------------------------------

namespace {
// `/srv/app.yaml` gives `/srv` and `/app.yaml` gives `/`. A bare file name gives an empty string,
// which leaves declared relative paths relative to the working directory.
std::string manifest_dir(std::string_view manifest_path) {
  const std::size_t slash = manifest_path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(manifest_path.substr(0, slash));
}
}  // namespace

// Consumes the object and returns it, so calls can be chained on a temporary. No declaration turns
// the bundled layer off, and with it the owned ones. A declaration that lacks BundledSkills leaves
// include_builtin as it was, and an empty list changes nothing.
SkillLayers SkillLayers::with_manifest_skills(const std::optional<std::vector<SkillSource>>& declaration,
                                              const std::string& manifest_path) && {
  if (!declaration) {
    include_builtin = false;
    return std::move(*this);
  }
  const std::string base = manifest_dir(manifest_path);
  for (const SkillSource& source : *declaration) {
    if (std::holds_alternative<BundledSkills>(source)) {
      include_builtin = true;
    } else if (const auto* p = std::get_if<SkillPath>(&source)) {
      const std::string resolved = skills::expand_skill_path(p->path, base);
      // A declared directory must exist, or the whole call throws; load_skill_dir on its own would
      // treat it as empty.
      if (!is_directory(resolved)) throw SkillError::missing_path(p->path, display_path(resolved));
      // Appended in declared order, on which precedence among packs rests: resolve_layers lets the
      // first one win.
      packs.push_back({resolved, p->path});
    } else {
      inline_skills.push_back(std::get<InlineSkill>(source));
    }
  }
  return std::move(*this);
}

// The project directory is optional: when it does not exist, project_dir keeps its value and no
// error is raised.
SkillLayers SkillLayers::with_project_dir(const std::string& manifest_path) && {
  const std::string dir = skills::project_skills_dir(manifest_path);
  if (is_directory(dir)) project_dir = dir;
  return std::move(*this);
}

// Appends after the documents already present, so on an equal name the one added here wins the
// merge. include_builtin is left alone and still decides whether resolve_layers reads them.
SkillLayers builtin_framework_skills(SkillLayers layers) {
  for (const auto& doc : framework_skill_documents()) layers.builtin.push_back(doc);
  return layers;
}

}  // namespace tovlex::quillet

/*
 * Reads a YAML manifest into a Manifest, finds the manifest that belongs to a graph file or a
 * workspace directory, and resolves its source roots. parse_manifest checks the bytes and the
 * YAML, then read_manifest_keys passes the top-level keys to their readers; the first fault throws
 * a ManifestError that carries the path, so no half-read Manifest gets out. Discovery returns a
 * path or nothing: it checks who controls the file before accepting it, and logs such a refusal
 * instead of throwing. resolve_source_roots runs later on the finished Manifest and collects its
 * errors per root.
 */
#include "quillet/server/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/recipes/param_schema.h"
#include "engine/util/utf8.h"
#include "quillet/glob.h"
#include "quillet/server/logging.h"
#include "quillet/server/yaml_value.h"

namespace tovlex::quillet {

namespace fs = std::filesystem;

// The base class is built before the members, so the text for what() is formatted while `path` and
// `message` are still whole; after that both can be moved. what() holds "path: message", while the
// bare message is kept apart so that a caller can add context without repeating the path.
ManifestError::ManifestError(std::string path, std::string message)
    : std::runtime_error(fmt::format("{}: {}", path, message)),
      path_(std::move(path)),
      message_(std::move(message)) {}

namespace {

// This is only the text shown in error messages; is_identifier does the checking by hand, so a
// change to the rule has to be made in both places.
constexpr std::string_view kIdentifierRule = "^[a-zA-Z_][a-zA-Z0-9_]*$";

// Never returns, so the readers can use a value right after its check without an else branch.
[[noreturn]] void fail(const std::string& path, std::string message) {
  throw ManifestError(path, std::move(message));
}

// For the keys whose tags are looked through.
const YamlValue* through(const YamlValue* v) { return v == nullptr ? nullptr : &v->untagged(); }

// Text made of blanks alone passes; the reader of `cypher:`, which refuses blank text, trims it
// itself.
bool nonempty_string(const YamlValue* v) { return v != nullptr && v->is_string() && !v->text.empty(); }
bool identifier_string(const YamlValue* v) {
  return v != nullptr && v->is_string() && is_identifier(v->text);
}
bool absent_or_null(const YamlValue* v) { return v == nullptr || v->is_null(); }

// Absent or null: none; a string (the empty one included): its text; else `message`.
std::optional<std::string> optional_text(const YamlValue* v, const std::string& path,
                                         const std::string& message) {
  // The value is taken as found, tag and all: the callers do not look through tags, so a tagged
  // string is refused with `message`.
  if (absent_or_null(v)) return std::nullopt;
  if (!v->is_string()) fail(path, message);
  return v->text;
}

// An absent key, a null and an explicit false give the same result, so a reader that must tell
// them apart cannot use this.
bool optional_flag(const YamlValue* v, const std::string& path, const std::string& message) {
  if (absent_or_null(v)) return false;
  if (!v->is_bool()) fail(path, message);
  return v->boolean;
}

// Reads two spellings of one setting into one list: `source_root: src` gives the same result as
// `source_roots: [src]`. The texts are kept as written, and resolve_source_roots turns them into
// directories later. With neither key the list is empty; an explicitly empty source_roots is
// refused instead of meaning the same.
std::vector<std::string> read_source_roots(const YamlValue& m, const std::string& path) {
  const YamlValue* one = m.find("source_root");
  const YamlValue* many = m.find("source_roots");
  // Presence counts, not the value: a null source_root beside source_roots is still a conflict,
  // and a null source_root alone fails the string check below.
  if (one != nullptr && many != nullptr) {
    fail(path, "specify either source_root (str) or source_roots (list), not both");
  }
  if (one != nullptr) {
    one = through(one);
    if (!nonempty_string(one)) fail(path, "source_root must be a non-empty string");
    return {one->text};
  }
  if (many == nullptr) return {};
  many = through(many);
  if (!many->is_sequence()) fail(path, "source_roots must be a list of non-empty strings");
  if (many->items.empty()) fail(path, "source_roots must be non-empty when set");
  std::vector<std::string> out;
  for (const YamlValue& item : many->items) {
    const YamlValue* v = &item.untagged();
    if (!nonempty_string(v)) fail(path, "source_roots must be a list of non-empty strings");
    out.push_back(v->text);
  }
  return out;
}

// A missing block keeps the defaults of TrustSettings, but `trust:` with a null value is an error,
// unlike a null embedder, builtins or workspace block. The same holds for the two flags inside: a
// key that is present must carry a bool.
TrustSettings read_trust(const YamlValue* raw, const std::string& path) {
  TrustSettings t;
  if (raw == nullptr) return t;
  const YamlValue* v = through(raw);
  if (!v->is_mapping()) fail(path, "trust must be a mapping");
  check_unknown_keys(*v, {"allow_python_tools", "allow_embedder"}, "trust keys", path);
  if (const YamlValue* f = through(v->find("allow_python_tools"))) {
    if (!f->is_bool()) fail(path, "trust.allow_python_tools must be a bool");
    t.allow_python_tools = f->boolean;
  }
  if (const YamlValue* f = through(v->find("allow_embedder"))) {
    if (!f->is_bool()) fail(path, "trust.allow_embedder must be a bool");
    t.allow_embedder = f->boolean;
  }
  return t;
}

// Checks the shape of the block and copies it; no module is loaded or looked up here. A null block
// means no embedder. Once the block is there, module and class are required, while a missing or
// null kwargs leaves the field at its default.
std::optional<EmbedderSpec> read_embedder(const YamlValue* raw, const std::string& path) {
  const YamlValue* v = through(raw);
  if (absent_or_null(v)) return std::nullopt;
  if (!v->is_mapping()) fail(path, "embedder must be a mapping");
  check_unknown_keys(*v, {"module", "class", "kwargs"}, "embedder keys", path);
  EmbedderSpec spec;
  const YamlValue* module = through(v->find("module"));
  if (!nonempty_string(module)) {
    fail(path, "embedder.module must be a non-empty string (path or dotted name)");
  }
  spec.module = module->text;
  const YamlValue* cls = through(v->find("class"));
  if (!identifier_string(cls)) {
    fail(path, fmt::format("embedder.class must be a valid identifier matching {}", kIdentifierRule));
  }
  spec.class_name = cls->text;
  const YamlValue* kwargs = through(v->find("kwargs"));
  if (!absent_or_null(kwargs)) {
    if (!kwargs->is_mapping()) fail(path, "embedder.kwargs must be a mapping");
    spec.kwargs = yaml_to_json(*kwargs);
  }
  return spec;
}

// ---- tools ---------------------------------------------------------------------------------

BundledToolOverride read_override(const YamlValue& e, std::size_t i, const std::string& path) {
  // An override is identified by the bundled tool's name alone. Only the form of the name is
  // checked here, not whether such a tool exists.
  const YamlValue* bundled = through(e.find("bundled"));
  if (!identifier_string(bundled)) {
    fail(path, fmt::format("tools[{}] `bundled:` must be a string naming a bundled tool (must "
                           "match {})",
                           i, kIdentifierRule));
  }
  BundledToolOverride o;
  o.bundled = bundled->text;
  const std::string q = quote_text(o.bundled);
  // These keys pass the check for unknown keys because other kinds of tool use them, so they are
  // refused here, and by presence: `name:` with a null value fails as well.
  for (const char* forbidden : {"name", "parameters", "function"}) {
    if (e.find(forbidden) != nullptr) {
      fail(path, fmt::format("tools[{}] bundled override {} cannot set `{}:` (only `description:`, "
                             "`hidden:`, and `rename:` are permitted on overrides)",
                             i, q, forbidden));
    }
  }
  o.description = optional_text(e.find("description"), path,
                                fmt::format("tools[{}] bundled override {}.description must be a string", i, q));
  o.hidden = optional_flag(e.find("hidden"), path,
                           fmt::format("tools[{}] bundled override {}.hidden must be a bool", i, q));
  // A null rename is the same as none. A wrong type and a malformed name get separate messages,
  // since only the second has a text to quote.
  const YamlValue* rename = e.find("rename");
  if (!absent_or_null(rename)) {
    if (!rename->is_string()) {
      fail(path, fmt::format("tools[{}] bundled override {}.rename must be a string", i, q));
    }
    if (!is_identifier(rename->text)) {
      fail(path, fmt::format("tools[{}] bundled override {}.rename must be a valid identifier ({}), "
                             "got {}",
                             i, q, kIdentifierRule, quote_text(rename->text)));
    }
    o.rename = rename->text;
  }
  return o;
}

struct CommonFields {
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> parameters;
};

// Reads the keys that Cypher and Python entries share. The name comes first because the later
// messages quote it beside the index.
CommonFields read_common(const YamlValue& e, std::size_t i, const std::string& path) {
  const YamlValue* name = through(e.find("name"));
  if (!identifier_string(name)) {
    fail(path, fmt::format("tools[{}] needs a string `name:` matching {}", i, kIdentifierRule));
  }
  CommonFields c;
  c.name = name->text;
  const std::string q = quote_text(c.name);
  // Refused by presence, so even `hidden: false` is an error on a tool the manifest defines
  // itself.
  if (e.find("hidden") != nullptr) {
    fail(path, fmt::format("tools[{}] ({}) `hidden:` is only valid on `bundled:` override entries", i, q));
  }
  c.description = optional_text(e.find("description"), path,
                                fmt::format("tools[{}] ({}).description must be a string", i, q));
  const YamlValue* params = through(e.find("parameters"));
  if (!absent_or_null(params)) {
    if (!params->is_mapping()) fail(path, fmt::format("tools[{}] ({}).parameters must be a mapping", i, q));
    c.parameters = yaml_to_json(*params);
    // A tool's arguments are always one object: clients refuse a tool list in which an input
    // schema says otherwise, so one such tool would break every other tool too.
    const auto type = c.parameters->find("type");
    // Leaving `type` out is accepted and nothing is filled in. Anything but the exact string
    // fails, so `type: string` and `type: [object]` are both refused; dump() shows the value as
    // JSON because it need not be a string.
    if (type != c.parameters->end() && *type != "object") {
      fail(path, fmt::format("tools[{}] ({}).parameters must describe the arguments object: its "
                             "`type:` must be `object` (or left out), got {}",
                             i, q, type->dump()));
    }
  }
  return c;
}

// A Cypher tool's arguments are checked against its schema before the query runs, so a schema
// the check cannot read in full is refused here rather than published and then ignored.
void check_cypher_tool_parameters(const std::optional<Json>& parameters, std::size_t i,
                                  const std::string& q, const std::string& path) {
  if (!parameters) return;
  // The check works on a copy with the default type filled in, so the schema stored in the entry
  // stays as the manifest wrote it.
  Json schema = *parameters;
  if (!schema.contains("type")) schema["type"] = "object";
  // The parsed schema is not kept; a string in the result is the reason for a refusal and becomes
  // the start of the message below.
  auto parsed = recipes::recipe_parameters_schema(schema, fmt::format("tools[{}] ({}).parameters", i, q));
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    fail(path, fmt::format("{} (the arguments of a Cypher tool are checked against its "
                           "`parameters:`, which may use only {})",
                           *message, recipes::supported_schema_keywords()));
  }
}

// Settles the kind of an entry first and then reads the keys that kind needs. `i` is the
// zero-based place in the tools list, so the messages speak of tools[0] for the first entry.
ToolEntry read_tool_entry(const YamlValue& raw, std::size_t i, const std::string& path) {
  const YamlValue& e = raw.untagged();
  if (!e.is_mapping()) fail(path, fmt::format("tools[{}] must be a mapping", i));
  // Runs before the kinds are counted, so a misspelt `cyper:` is reported as an unknown key and
  // not as a missing kind.
  check_unknown_keys(e, {"name", "description", "parameters", "cypher", "python", "function",
                         "bundled", "hidden", "rename"},
                     "tool keys", path);
  // Kinds are counted by presence, so `cypher:` with a null still counts. An entry with `cypher`
  // and `bundled` gives two kinds and is refused, naming both; past the two checks below, kinds[0]
  // is the only kind.
  std::vector<std::string> kinds;
  for (const char* k : {"cypher", "python", "bundled"}) {
    if (e.find(k) != nullptr) kinds.emplace_back(k);
  }
  if (kinds.empty()) {
    fail(path, fmt::format("tools[{}] needs exactly one of: {}", i,
                           quote_list({"cypher", "python", "bundled"})));
  }
  if (kinds.size() > 1) {
    fail(path, fmt::format("tools[{}] has multiple kinds set ({}); pick exactly one", i, quote_list(kinds)));
  }
  // Overrides leave before read_common, which demands a `name:` that an override may not have.
  if (kinds[0] == "bundled") return read_override(e, i, path);
  CommonFields c = read_common(e, i, path);
  const std::string q = quote_text(c.name);
  if (kinds[0] == "cypher") {
    const YamlValue* cypher = through(e.find("cypher"));
    // Trimming is for the test alone: a query of blanks is refused, but an accepted one is stored
    // with its text untouched.
    if (cypher == nullptr || !cypher->is_string() || trim_unicode_white_space(cypher->text).empty()) {
      fail(path, fmt::format("tools[{}] ({}).cypher must be a non-empty string", i, q));
    }
    check_cypher_tool_parameters(c.parameters, i, q, path);
    return CypherToolEntry{std::move(c.name), cypher->text, std::move(c.description),
                           std::move(c.parameters)};
  }
  // Only the python kind is left here. The path and the function name are checked for form; the
  // script is neither opened nor run.
  const YamlValue* python = through(e.find("python"));
  if (!nonempty_string(python)) {
    fail(path, fmt::format("tools[{}] ({}).python must be a non-empty path string", i, q));
  }
  const YamlValue* function = through(e.find("function"));
  if (!identifier_string(function)) {
    fail(path, fmt::format("tools[{}] ({}) python tools need `function:` set to a valid Python identifier", i, q));
  }
  return PythonToolEntry{std::move(c.name), python->text, function->text, std::move(c.description),
                         std::move(c.parameters)};
}

// The name under which parse_tools looks for duplicates. For an override it is the name of the
// bundled tool, not its `rename`. A further alternative in ToolEntry needs its own branch, or
// std::get throws std::bad_variant_access.
const std::string& tool_key(const ToolEntry& t) {
  if (const auto* o = std::get_if<BundledToolOverride>(&t)) return o->bundled;
  if (const auto* c = std::get_if<CypherToolEntry>(&t)) return c->name;
  return std::get<PythonToolEntry>(t).name;
}

// ---- skills --------------------------------------------------------------------------------

InlineSkill read_inline_skill(const YamlValue& m, std::size_t i, const std::string& path) {
  check_unknown_keys(m, {"name", "description", "body", "references_tools", "delivery", "applies_when"},
                     fmt::format("skills[{}] keys", i), path);
  InlineSkill s;
  // The three required texts share one check. Each pair joins a key to the address of its field in
  // `s`, so the text lands in the field that the message would name.
  for (auto [key, field] : {std::pair{"name", &s.name}, std::pair{"description", &s.description},
                            std::pair{"body", &s.body}}) {
    const YamlValue* v = m.find(key);
    if (!nonempty_string(v)) {
      fail(path, fmt::format("skills[{}]: inline skill `{}` must be a non-empty string", i, key));
    }
    *field = v->text;
  }
  const YamlValue* refs = m.find("references_tools");
  if (!absent_or_null(refs)) {
    if (!refs->is_sequence()) {
      fail(path, fmt::format("skills[{}]: inline skill `references_tools` must be a list of strings", i));
    }
    // Names are kept in order, duplicates included, and are not compared with the manifest's
    // tools. An empty list is accepted and adds nothing.
    for (const YamlValue& item : refs->items) {
      if (!nonempty_string(&item)) {
        fail(path, fmt::format("skills[{}]: inline skill `references_tools` entries must be non-empty strings", i));
      }
      s.references_tools.push_back(item.text);
    }
  }
  const YamlValue* delivery = m.find("delivery");
  if (!absent_or_null(delivery)) {
    // The comparison is exact, so `Lazy` is refused. The bad value may be of another type than
    // string, hence the debug notation in the message where other readers quote the text.
    if (!delivery->is_string() || (delivery->text != "lazy" && delivery->text != "eager")) {
      fail(path, fmt::format("skills[{}]: inline skill `delivery` must be one of {}, got {}", i,
                             quote_list({"eager", "lazy"}), yaml_debug_notation(*delivery)));
    }
    s.delivery = delivery->text;
  }
  const YamlValue* gate = m.find("applies_when");
  if (!absent_or_null(gate)) {
    const YamlValue& inner = gate->untagged();
    try {
      // A tagged null reads as an empty gate; a plain null was "absent" above.
      s.applies_when = inner.is_null() ? AppliesWhen{} : read_applies_when(inner);
    } catch (const GateError& e) {
      // The gate reader is given neither the file nor the index, so its error is turned into a
      // ManifestError that has both.
      fail(path, fmt::format("skills[{}]: inline skill `applies_when` is invalid: {}", i, e.message));
    }
  }
  return s;
}

// ---- files ---------------------------------------------------------------------------------

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Trailing separators name the same directory ("a/b/" is "a/b"), except for the root itself.
std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The size test keeps one character, so "/" and "//" both end as "/", and an empty path stays
  // empty.
  return p;
}

// The overload with an error code does not throw for a file system error: a missing file or a
// dangling link reads as "no file".
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

// A file someone else could have put or changed there.
bool foreign_or_open_file(const fs::path& p) {
  struct stat st {};
  // A file whose state cannot be read counts as foreign, so doubt leads to a refusal.
  if (::stat(p.c_str(), &st) != 0) return true;
  return st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0;
}

// A directory in which someone else could put or replace a file: one owned by another user
// (root excepted), or writable by all without the sticky bit that keeps them off our files.
bool foreign_or_open_dir(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return true;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
  // A directory of mode 1777 owned by root, as /tmp commonly is, gives false here: all may write,
  // but the sticky bit stops others from replacing our files. Mode 0777 without that bit gives
  // true.
  return (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// A discovered manifest can switch on Python tools, an embedder and an environment file, so
// only one that the current user controls is honoured: the file (owned by the user, not
// writable by others), the directory it lies in and the directory it was found through.
bool user_controls_manifest(const fs::path& candidate, const fs::path& found_in) {
  // Links are resolved first, so the checks apply to the real file and its real directory, not to
  // a link pointing there. An error on the way gives false.
  std::error_code ec;
  const fs::path real_file = fs::canonical(candidate, ec);
  if (ec || foreign_or_open_file(real_file) || foreign_or_open_dir(real_file.parent_path())) return false;
  // A bare file name has an empty parent path, which stands for the current directory. This
  // directory is checked as well because it differs from the file's own when the candidate is a
  // link to somewhere else.
  const fs::path dir = fs::canonical(found_in.empty() ? fs::path(".") : found_in, ec);
  return !ec && !foreign_or_open_dir(dir);
}

// Returns the candidate as it was spelled, not its canonical form. A refusal is logged and looks
// to the caller like no manifest at all; `where` only starts the log message.
std::optional<std::string> if_controlled(const fs::path& candidate, std::string_view where) {
  if (user_controls_manifest(candidate, candidate.parent_path())) return candidate.string();
  log::event(log::Level::Warn, log::kManifestTarget,
             fmt::format("{} manifest is not owned by the current user or is writable by others; ignoring",
                         where),
             {{"manifest", display_path(candidate.string())}});
  return std::nullopt;
}

}  // namespace

// ---- shared readers ------------------------------------------------------------------------

void check_unknown_keys(const YamlValue& mapping, const std::vector<std::string>& allowed,
                        std::string_view kind, const std::string& path) {
  // All unknown keys are collected before failing, so one run shows them together; sorting makes
  // the message independent of the order in the file. The caller must have checked that the value
  // is a mapping, since only its entries are looked at.
  std::vector<std::string> unknown;
  for (const auto& [raw_key, value] : mapping.entries) {
    const YamlValue& key = raw_key.untagged();
    if (!key.is_string()) {
      unknown.emplace_back("<non-string-key>");
    } else if (std::find(allowed.begin(), allowed.end(), key.text) == allowed.end()) {
      unknown.push_back(key.text);
    }
  }
  if (unknown.empty()) return;
  std::sort(unknown.begin(), unknown.end());
  fail(path, fmt::format("unknown {}: {}. Allowed: {}", kind, quote_list(unknown), quote_list(allowed)));
}

std::optional<std::string> optional_string_key(const YamlValue& mapping, std::string_view key,
                                               const std::string& path) {
  return optional_text(mapping.find(key), path, fmt::format("{} must be a string", key));
}

// Converts depth first, one call per nested value. The callers in the readers strip a tag from the
// outermost value beforehand; tags further in become objects in the last case. Throws
// ManifestError for a mapping key that cannot be turned into text.
Json yaml_to_json(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::Null:
      return nullptr;
    case YamlValue::Kind::Bool:
      return v.boolean;
    case YamlValue::Kind::Int:
      return v.is_unsigned ? Json(v.unsigned_integer) : Json(v.integer);
    case YamlValue::Kind::Float:
      return v.number;
    case YamlValue::Kind::String:
      return v.text;
    case YamlValue::Kind::Sequence: {
      Json arr = Json::array();
      for (const YamlValue& item : v.items) arr.push_back(yaml_to_json(item));
      return arr;
    }
    case YamlValue::Kind::Mapping: {
      Json obj = Json::object();
      for (const auto& [key, value] : v.entries) {
        std::string text;
        switch (key.kind) {
          case YamlValue::Kind::String:
            text = key.text;
            break;
          case YamlValue::Kind::Bool:
          case YamlValue::Kind::Int:
          case YamlValue::Kind::Float:
            text = yaml_scalar_key_text(key);
            break;
          // A null, a list, a mapping or a tagged value is not accepted as a key. The error names
          // no real path, because this function is not told which file it converts.
          default:
            throw ManifestError("<manifest>",
                                fmt::format("yaml→json conversion failed: a mapping key must be a "
                                            "string, a number or a boolean, found {}",
                                            yaml_found_description(key)));
        }
        obj[text] = yaml_to_json(value);  // a later key with the same text wins
      }
      return obj;
    }
    case YamlValue::Kind::Tagged: {
      Json obj = Json::object();
      // The tag becomes the single key of an object: `!x 5` turns into {"!x": 5}, and a tag
      // without an inner value gives null.
      obj["!" + v.text] = v.inner ? yaml_to_json(*v.inner) : Json(nullptr);
      return obj;
    }
  }
  return nullptr;
}

// ASCII comparisons instead of std::isalpha keep the result independent of the locale and reject
// non-ASCII letters. `_a1` passes; `1a` and the empty text do not.
bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Starts from the defaults of BuiltinsSettings and overwrites what the block sets, so a missing
// block, a null block and an empty mapping give the same result. A key inside the block with a
// null value is an error.
BuiltinsSettings parse_builtins(const YamlValue* raw, const std::string& path) {
  BuiltinsSettings b;
  const YamlValue* v = through(raw);
  if (absent_or_null(v)) return b;
  if (!v->is_mapping()) fail(path, "builtins must be a mapping");
  check_unknown_keys(*v, {"save_graph", "temp_cleanup", "github", "screen_stargazers"}, "builtins keys", path);
  // A new boolean key has to be added both here and to the allowed keys above, or it is refused as
  // unknown.
  for (auto [key, field] : {std::pair{"save_graph", &b.save_graph}, std::pair{"github", &b.github},
                            std::pair{"screen_stargazers", &b.screen_stargazers}}) {
    if (const YamlValue* f = through(v->find(key))) {
      if (!f->is_bool()) fail(path, fmt::format("builtins.{} must be a bool", key));
      *field = f->boolean;
    }
  }
  if (const YamlValue* f = through(v->find("temp_cleanup"))) {
    const std::string choices = quote_list({"never", "on_overview"});
    if (!f->is_string()) fail(path, fmt::format("builtins.temp_cleanup must be one of {}", choices));
    if (f->text == "never") {
      b.temp_cleanup = TempCleanup::Never;
    } else if (f->text == "on_overview") {
      b.temp_cleanup = TempCleanup::OnOverview;
    } else {
      fail(path, fmt::format("builtins.temp_cleanup must be one of {}, got {}", choices, quote_text(f->text)));
    }
  }
  return b;
}

// The keys inside are not checked, unlike in the other blocks, and are passed on as JSON. A
// missing or null block gives an empty object rather than a JSON null.
Json parse_extensions(const YamlValue* raw, const std::string& path) {
  const YamlValue* v = through(raw);
  if (absent_or_null(v)) return Json::object();
  if (!v->is_mapping()) fail(path, "extensions must be a mapping (downstream-binary-specific keys)");
  return yaml_to_json(*v);
}

// Entries keep the order of the manifest. Only a missing key means no tools; `tools:` with a null
// value is not a list and fails.
std::vector<ToolEntry> parse_tools(const YamlValue* raw, const std::string& path) {
  std::vector<ToolEntry> out;
  if (raw == nullptr) return out;
  const YamlValue* v = through(raw);
  if (!v->is_sequence()) fail(path, "tools must be a list");
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < v->items.size(); ++i) {
    ToolEntry entry = read_tool_entry(v->items[i], i, path);
    // A reference into `entry`, so the name has to be copied into `seen` before the entry is moved
    // into `out`. Names are compared across kinds: a Cypher tool named `x` clashes with an
    // override of the bundled `x`.
    const std::string& key = tool_key(entry);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      fail(path, fmt::format("duplicate tool name: {}", quote_text(key)));
    }
    seen.push_back(key);
    out.push_back(std::move(entry));
  }
  return out;
}

// Returns the pattern in the form that is matched later: ` ./proj-* ` comes back as `proj-*`. The
// messages that quote it show the pattern as written, so it can be found in the file.
std::string validate_applies_to_pattern(std::string_view pattern, const std::string& path) {
  std::string_view text = trim_unicode_white_space(pattern);
  if (text.empty()) fail(path, "workspace.applies_to: pattern must not be empty");
  if (text.substr(0, 2) == "./") {
    text.remove_prefix(2);
    if (text.empty()) fail(path, "workspace.applies_to: pattern must not be empty after stripping `./` prefix");
  }
  const std::string q = quote_text(pattern);
  // Runs after a leading `./` is removed, so `./a` passes; `a/b` fails, since the pattern is
  // matched against a single directory name.
  if (text.find('/') != std::string_view::npos) {
    fail(path, fmt::format("workspace.applies_to: pattern {} must be a single path segment (no "
                           "embedded `/`) — parent-walk discovery is bounded to one level",
                           q));
  }
  // Only the whole text `..` is refused; a name such as `a..b` passes.
  if (text == "..") fail(path, fmt::format("workspace.applies_to: pattern {} must not contain `..`", q));
  try {
    // Compiled for the check alone; discover_manifest compiles the text again when it matches.
    Glob::compile(text);
  } catch (const GlobError& e) {
    fail(path, fmt::format("workspace.applies_to: invalid glob pattern {}: {}", q, e.message));
  }
  return std::string(text);
}

// Reads the keys one by one and checks at the end how they fit together, as those rules depend on
// the kind. A null block means no workspace; an empty mapping is still a workspace and goes
// through the final checks.
std::optional<WorkspaceSpec> parse_workspace_block(const YamlValue* raw, const std::string& path) {
  const YamlValue* v = through(raw);
  if (absent_or_null(v)) return std::nullopt;
  if (!v->is_mapping()) fail(path, "workspace must be a mapping");
  check_unknown_keys(*v, {"kind", "root", "watch", "applies_to", "sandbox_root", "adopt_client_roots"},
                     "workspace keys", path);
  WorkspaceSpec w;
  const YamlValue* kind = v->find("kind");
  if (!absent_or_null(kind)) {
    const std::string choices = quote_list({"github", "local"});
    if (!kind->is_string()) fail(path, fmt::format("workspace.kind must be one of {}", choices));
    if (kind->text == "local") {
      w.kind = WorkspaceKind::Local;
    } else if (kind->text == "github") {
      w.kind = WorkspaceKind::Github;
    } else {
      fail(path, fmt::format("workspace.kind must be one of {}, got {}", choices, quote_text(kind->text)));
    }
  }
  // Null counts as absent here, but an empty text is an error, so a root that is set is never
  // empty.
  for (auto [key, field] : {std::pair{"root", &w.root}, std::pair{"sandbox_root", &w.sandbox_root}}) {
    const YamlValue* f = v->find(key);
    if (absent_or_null(f)) continue;
    if (!nonempty_string(f)) fail(path, fmt::format("workspace.{} must be a non-empty string", key));
    *field = f->text;
  }
  w.watch = optional_flag(v->find("watch"), path, "workspace.watch must be a bool");
  w.adopt_client_roots =
      optional_flag(v->find("adopt_client_roots"), path, "workspace.adopt_client_roots must be a bool");
  const YamlValue* applies = v->find("applies_to");
  if (!absent_or_null(applies)) {
    AppliesToPatterns patterns;
    if (applies->is_string()) {
      patterns.patterns.push_back(validate_applies_to_pattern(applies->text, path));
    } else if (applies->is_sequence()) {
      // Remembers that a list was written, since a single pattern and a list of one otherwise look
      // the same.
      patterns.is_list = true;
      if (applies->items.empty()) fail(path, "workspace.applies_to: list must contain at least one pattern");
      for (std::size_t i = 0; i < applies->items.size(); ++i) {
        const YamlValue& item = applies->items[i].untagged();
        if (!item.is_string()) fail(path, fmt::format("workspace.applies_to[{}] must be a string", i));
        // The inner error already holds the path, so only its bare message is wrapped. A bad
        // second entry is reported under workspace.applies_to[1], with the path once in front.
        try {
          patterns.patterns.push_back(validate_applies_to_pattern(item.text, path));
        } catch (const ManifestError& e) {
          fail(path, fmt::format("workspace.applies_to[{}]: {}", i, e.message()));
        }
      }
    } else {
      fail(path, "workspace.applies_to must be a non-empty string (a pattern) or a list of patterns");
    }
    w.applies_to = std::move(patterns);
  }
  // A local workspace needs a root or permission to adopt the client's roots. With adoption and
  // `watch` but no root, the first check passes and the second refuses; with neither root nor
  // adoption the first one refuses.
  if (w.kind == WorkspaceKind::Local) {
    if (!w.root && !w.adopt_client_roots) fail(path, "workspace.kind: local requires workspace.root to be set");
    if (w.watch && !w.root) {
      fail(path, "workspace.watch requires workspace.root — an adoption-only workspace has nothing to watch at boot");
    }
  } else {
    // For the other kind these keys are refused rather than ignored; `root` and `applies_to` are
    // accepted for both kinds.
    if (w.watch) fail(path, "workspace.watch is only valid with workspace.kind: local");
    if (w.sandbox_root) fail(path, "workspace.sandbox_root is only valid with workspace.kind: local");
    if (w.adopt_client_roots) fail(path, "workspace.adopt_client_roots is only valid with workspace.kind: local");
  }
  return w;
}

// Keeps "no skills" apart from a list: a missing key, null and `false` give std::nullopt, while
// `[]` gives a list without entries. `true` and a single path string are short forms for a list of
// one.
std::optional<std::vector<SkillSource>> parse_skills_key(const YamlValue* v, const std::string& path) {
  if (v == nullptr || v->is_null() || (v->is_bool() && !v->boolean)) return std::nullopt;
  if (v->is_bool()) return std::vector<SkillSource>{BundledSkills{}};
  if (v->is_string()) {
    if (v->text.empty()) fail(path, "skills: path must be a non-empty string");
    return std::vector<SkillSource>{SkillPath{v->text}};
  }
  if (!v->is_sequence()) {
    fail(path, "skills must be `false`, `true`, a path string, or a list of (true | path string | "
               "inline skill mapping) entries");
  }
  std::vector<SkillSource> out;
  for (std::size_t i = 0; i < v->items.size(); ++i) {
    const YamlValue& item = v->items[i];
    // As the whole value `false` is valid, but inside a list it has nothing to switch off and is
    // an error.
    if (item.is_bool() && !item.boolean) {
      fail(path, fmt::format("skills[{}]: `false` is not a valid entry in a `skills:` list (only "
                             "`true` for bundled, or a path string)",
                             i));
    } else if (item.is_bool()) {
      out.emplace_back(BundledSkills{});
    } else if (item.is_string()) {
      if (item.text.empty()) fail(path, fmt::format("skills[{}]: path must be a non-empty string", i));
      // The path is stored as written; whether it exists is not checked here.
      out.emplace_back(SkillPath{item.text});
    } else if (item.is_mapping()) {
      out.emplace_back(read_inline_skill(item, i, path));
    } else {
      fail(path, fmt::format("skills[{}]: each entry must be `true` (for bundled), a path string, or "
                             "a mapping declaring an inline skill",
                             i));
    }
  }
  return out;
}

// The calls run in this order and the first fault throws, so the order settles which of several
// faults is reported. A new top-level key needs a place in the list of allowed keys as well as a
// reader.
Manifest read_manifest_keys(const YamlValue& mapping, const std::string& path) {
  check_unknown_keys(mapping,
                     {"name", "instructions", "overview_prefix", "source_root", "source_roots", "trust",
                      "tools", "embedder", "builtins", "env_file", "workspace", "extensions", "skills"},
                     "top-level keys", path);
  Manifest m;
  // resolve_source_roots later takes the manifest's directory from this path.
  m.path = path;
  m.source_roots = read_source_roots(mapping, path);
  m.trust = read_trust(mapping.find("trust"), path);
  m.tools = parse_tools(mapping.find("tools"), path);
  m.embedder = read_embedder(mapping.find("embedder"), path);
  m.builtins = parse_builtins(mapping.find("builtins"), path);
  m.workspace = parse_workspace_block(mapping.find("workspace"), path);
  m.extensions = parse_extensions(mapping.find("extensions"), path);
  m.skills = parse_skills_key(mapping.find("skills"), path);
  m.name = optional_string_key(mapping, "name", path);
  m.instructions = optional_string_key(mapping, "instructions", path);
  m.overview_prefix = optional_string_key(mapping, "overview_prefix", path);
  m.env_file = optional_string_key(mapping, "env_file", path);
  return m;
}

// ---- files and discovery -------------------------------------------------------------------

std::string display_path(std::string_view path) { return utf8_lossy(path); }

// Opens the file by the bytes it was given but puts the display form into messages and into the
// Manifest. Faults in reading, encoding, YAML and content are all reported as ManifestError, so
// callers have one type to catch.
Manifest parse_manifest(const std::string& raw_path) {
  const std::string path = display_path(raw_path);
  std::ifstream in(raw_path, std::ios::binary);
  if (!in) fail(path, fmt::format("read error: {}", os_error_text(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) fail(path, fmt::format("read error: {}", os_error_text(errno)));
  const std::string text = buf.str();
  // Checked before parsing, so the readers and the JSON conversion work on text that came from
  // valid UTF-8.
  if (!is_valid_utf8(text)) fail(path, "read error: stream did not contain valid UTF-8");
  YamlValue doc;
  try {
    doc = parse_yaml_document(text);
  } catch (const YamlError& e) {
    fail(path, fmt::format("YAML parse error: {}", e.message));
  }
  const YamlValue& top = doc.untagged();
  if (!top.is_mapping()) fail(path, "top-level must be a mapping");
  return read_manifest_keys(top, path);
}

// Derives the manifest's name from the graph's: for data/app.bin the stem is `app`, and the
// candidate is data/app followed by kSiblingManifestSuffix. The candidate is checked for its owner
// but not parsed here.
std::optional<std::string> sibling_manifest_path(const std::string& graph_path) {
  const fs::path p(without_trailing_slashes(graph_path));
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: `a.tar.gz` gives `a.tar`. A dot in front is part of the name, so
  // `.graph` stays whole.
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  const fs::path candidate = p.parent_path() / (display_path(stem) + std::string(kSiblingManifestSuffix));
  if (!is_file(candidate)) return std::nullopt;
  return if_controlled(candidate, "graph-sibling");
}

// Looks in the directory itself, then one level up. A manifest in the directory ends the search
// even when it is refused for its ownership, and it is returned unparsed. One in the parent has to
// do more: it must parse and must name this directory through workspace.applies_to.
std::optional<std::string> discover_manifest(const std::string& workspace_dir) {
  using log::Level;
  const fs::path dir(workspace_dir);
  if (const fs::path own = dir / kWorkspaceManifestName; is_file(own)) return if_controlled(own, "workspace");

  // With the slash left on, the parent of `a/b/` would be `a/b`, the directory just searched. A
  // bare name such as `b` has an empty parent and gets no second look.
  const fs::path trimmed(without_trailing_slashes(workspace_dir));
  const fs::path parent = trimmed.parent_path();
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path canonical_dir = fs::canonical(trimmed, ec);
  if (ec) return std::nullopt;
  const fs::path canonical_parent = fs::canonical(parent, ec);
  // Equal paths mean there is no level above, as with the root directory.
  if (ec || canonical_dir == canonical_parent) return std::nullopt;
  const fs::path candidate = parent / kWorkspaceManifestName;
  if (!is_file(candidate)) return std::nullopt;
  const std::string shown = candidate.string();

  // Comes before parsing, so that a file others control is dropped unread. The canonical parent is
  // passed so that the directory searched is checked too, even where the manifest is a link to
  // another place.
  if (!user_controls_manifest(candidate, canonical_parent)) {
    log::event(Level::Warn, log::kManifestTarget,
               "parent-walk manifest is not owned by the current user or is writable by others; ignoring",
               {{"manifest", shown}});
    return std::nullopt;
  }

  // Parsed here just to read applies_to; the caller receives the path, not this Manifest. A broken
  // manifest in the parent is logged and skipped, as it may have nothing to do with this
  // directory.
  Manifest manifest;
  try {
    manifest = parse_manifest(shown);
  } catch (const ManifestError& e) {
    log::event(Level::Warn, log::kManifestTarget, "parent-walk manifest exists but failed to parse; ignoring",
               {{"manifest", shown}, {"error", e.what()}});
    return std::nullopt;
  }
  // Without this condition a manifest would take effect for every directory beside it, so the
  // parent has to opt in.
  if (!manifest.workspace || !manifest.workspace->applies_to) {
    log::event(Level::Info, log::kManifestTarget,
               "parent-walk manifest does not declare workspace.applies_to; ignoring (set "
               "workspace.applies_to: <pattern> to opt in)",
               {{"manifest", shown}});
    return std::nullopt;
  }
  // The name comes from the resolved directory: for a link `cur` to `proj-a` the patterns are
  // matched against `proj-a`, so `proj-*` fits and `cur` does not.
  const std::string base = canonical_dir.filename().string();
  if (base.empty() || !is_valid_utf8(base)) return std::nullopt;
  const std::vector<std::string>& patterns = manifest.workspace->applies_to->patterns;
  for (const std::string& pattern : patterns) {
    try {
      if (Glob::compile(pattern).matches(base)) {
        log::event(Level::Info, log::kManifestTarget,
                   "manifest discovered via parent-walk fallback (workspace.applies_to matched)",
                   {{"workspace_dir", workspace_dir}, {"manifest", shown}});
        return shown;
      }
    } catch (const GlobError&) {
      // Patterns were checked when the manifest was read; one that no longer compiles is skipped.
    }
  }
  log::event(Level::Info, log::kManifestTarget,
             "parent-walk manifest's workspace.applies_to does not match this workspace_dir's basename; ignoring",
             {{"workspace_dir", canonical_dir.string()},
              {"manifest", shown},
              {"basename", base},
              {"patterns", quote_list(patterns)}});
  return std::nullopt;
}

// Sorts the roots into usable directories and the rest. A bad root is recorded with a ready-made
// error instead of thrown, so the others are still resolved and the caller decides what to do.
// Both lists keep the manifest's order, and a root named twice appears twice.
ResolvedRoots Manifest::resolve_source_roots() const {
  ResolvedRoots out;
  const fs::path manifest_path(path);
  fs::path base = manifest_path.parent_path();
  if (base.empty() && manifest_path.has_root_path() && !manifest_path.has_relative_path()) base = ".";
  for (const std::string& root : source_roots) {
    // A relative root starts at the manifest's directory and an absolute one replaces it: with
    // /w/m.yaml, `src` gives /w/src and `/data` stays /data.
    const fs::path joined = base / root;
    std::error_code ec;
    // canonical needs an existing path, so a missing root fails here; a root that is a plain file
    // gets through and is caught by the directory check below.
    const fs::path canonical = fs::canonical(joined, ec);
    if (ec) {
      out.unresolved.push_back(
          {root, joined.string(),
           ManifestError(path, fmt::format("source root {} resolves to {} which is not an existing directory",
                                           quote_text(root), quote_text(display_path(joined.string()))))});
      continue;
    }
    if (!fs::is_directory(canonical, ec) || ec) {
      out.unresolved.push_back(
          {root, joined.string(),
           ManifestError(path, fmt::format("source root {} resolves to {} which is not a directory",
                                           quote_text(root), quote_text(display_path(canonical.string()))))});
      continue;
    }
    // Links and `..` are resolved in the stored text, so two spellings of one directory through
    // them end up equal.
    out.resolved.push_back(display_path(canonical.string()));
  }
  return out;
}

}  // namespace tovlex::quillet

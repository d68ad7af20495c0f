/*
 * Turns the command line and an optional manifest into one BootConfig, throwing Error at the first
 * setting that cannot be used. apply_manifest_extensions drives the sequence: it picks the mode,
 * loads the manifest, reads the plain settings, loads the environment file, and then runs the
 * parsers for codecs, recipe budgets, ontology and embedder. The parsers reach their part of the
 * manifest through one lookup helper that gives null for an absent key, which they take as "not
 * configured". The process environment is shared state here: the file has to be loaded before the
 * steps that read variables, such as the thread width and the lease label.
 */
#include "mcp_server/extensions.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/value_json.h"
#include "engine/graph/schema/ontology_document.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/util/env.h"
#include "engine/util/utf8.h"
#include "mcp_server/manifest_keys.h"
#include "quillet/github_client.h"
#include "quillet/server/env.h"
#include "quillet/server/logging.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

namespace fs = std::filesystem;
namespace log = quillet::log;

namespace {

using Kind = ServeMode::Kind;

// The pointer leads into the manifest's own JSON, so it is good only while that manifest lives
// unchanged. A key written with no value is still found and gives a pointer to a JSON null, which
// is not the same as an absent key: boolean_key, for one, refuses it.
const Json* extension(const Manifest* manifest, std::string_view key) {
  if (manifest == nullptr || !manifest->extensions.is_object()) return nullptr;
  auto it = manifest->extensions.find(std::string(key));
  return it == manifest->extensions.end() ? nullptr : &*it;
}

// Keeps "not set" (nullopt) apart from an explicit false, so callers can pick their own default
// with value_or or leave an existing one alone. A string such as "true" is not converted; it
// throws.
std::optional<bool> boolean_key(const Manifest* manifest, std::string_view key,
                                std::string_view message) {
  const Json* v = extension(manifest, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) throw Error(std::string(message));
  return v->get<bool>();
}

// A list of strings: `list_message` when the value is no list, `entry_message` followed by the
// offending entry as compact JSON when an entry is no string.
std::optional<std::vector<std::string>> string_list_key(const Manifest* manifest,
                                                        std::string_view key,
                                                        std::string_view list_message,
                                                        std::string_view entry_message) {
  // An absent key gives nullopt, while an empty list gives an engaged, empty vector. Callers must
  // keep the two apart: the first sets no list at all, the second sets one with nothing in it.
  const Json* v = extension(manifest, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) throw Error(std::string(list_message));
  std::vector<std::string> out;
  for (const Json& item : *v) {
    if (!item.is_string()) throw Error(fmt::format("{}{}", entry_message, item.dump()));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Compiles the pattern just to learn whether RE2 accepts it, then discards it. Quiet keeps RE2
// from logging the failure itself; its reason travels as the cause of the thrown Error instead.
void check_pattern(const std::string& pattern, const std::string& message) {
  re2::RE2 re(pattern, re2::RE2::Quiet);
  if (!re.ok()) throw Error(message, Error(re.error()));
}

std::string current_dir_or_dot() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

// fs::canonical needs the path to exist, so a missing or unreadable directory ends in the fallback
// rather than in an exception.
std::string canonical_or(const std::string& path, const std::string& fallback) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? fallback : c.string();
}

// Failure to open, invalid UTF-8 and a blank file look the same to the caller: an empty string.
// lease_label relies on this to move on to its default without handling errors.
std::string read_trimmed_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  if (!is_valid_utf8(text)) return {};
  return std::string(trim_unicode_white_space(text));
}

// 0, or the errno of the failed open or read. A FIFO, socket or device in the file's place is
// refused (EINVAL) rather than waited on, which would hang the boot.
int read_document(const std::string& path, std::string& out) {
  // O_NONBLOCK lets the open of a FIFO return at once even without a writer, so that the type
  // check below gets its turn. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  // Directories are let through on purpose of the error text: read() on one fails with EISDIR,
  // which tells the operator more than the EINVAL given for other non-regular files.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return EINVAL;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

// Text that is not valid UTF-8 comes back empty, the same as text made of white space, so a caller
// that tests for emptiness passes over both.
std::string trimmed(std::string_view text) {
  if (!is_valid_utf8(text)) return {};
  return std::string(trim_unicode_white_space(text));
}

std::string env_default_dir(const ServeMode& mode) {
  switch (mode.kind) {
    case Kind::SingleGraph: {
      // The directory that holds the graph file. A bare name such as "graph.db" has an empty
      // parent, which becomes "." and is then made absolute, with the working directory as the
      // fallback.
      const fs::path parent = fs::path(mode.path).parent_path();
      std::string dir = parent.empty() ? std::string(".") : parent.string();
      return canonical_or(dir, current_dir_or_dot());
    }
    case Kind::SourceRoot:
    case Kind::Workspace:
    case Kind::Watch:
    case Kind::Vault:
    case Kind::LocalWorkspace:
      // A local workspace that waits for the client's root has no directory of its own yet.
      if (!mode.path.empty()) return mode.path;
      break;
    case Kind::Default:
      break;
  }
  return current_dir_or_dot();
}

}  // namespace

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// ---- value codecs ---------------------------------------------------------------------------

cypher::ValueCodec parse_value_codec(const Json& entry, std::size_t i) {
  // Parses one entry in a fixed order: property, kind, the keys allowed for that kind, then the
  // kind's own fields. The index goes into each message because a list entry has no name of its
  // own; it counts from zero, so the third codec is reported as value_codecs[2].
  if (!entry.is_object()) throw Error(fmt::format("value_codecs[{}] must be a mapping", i));
  cypher::ValueCodec codec;
  const auto property = entry.find("property");
  if (property == entry.end() || !property->is_string()) {
    throw Error(fmt::format("value_codecs[{}].property (string) is required", i));
  }
  codec.property = property->get<std::string>();
  const auto kind = entry.find("kind");
  if (kind == entry.end() || !kind->is_string()) {
    throw Error(fmt::format("value_codecs[{}].kind is required (prefix | map | regex)", i));
  }
  const std::string& kind_text = kind->get_ref<const std::string&>();
  {
    // The allowed keys depend on the kind, so `decode` is accepted for a regex codec and refused
    // for a map. A kind that matches none of the three skips these checks and is refused by the
    // last branch below. A new field has to be added to its list here as well as parsed further
    // down.
    static constexpr std::array<std::string_view, 4> kPrefixKeys = {"property", "kind", "prefix",
                                                                    "stored_type"};
    static constexpr std::array<std::string_view, 3> kMapKeys = {"property", "kind", "map"};
    static constexpr std::array<std::string_view, 5> kRegexKeys = {"property", "kind", "match",
                                                                   "decode", "encode"};
    static constexpr std::array<std::string_view, 2> kEncodeKeys = {"match", "replace"};
    const std::string where = fmt::format("value_codecs[{}]", i);
    if (kind_text == "prefix") refuse_unknown_keys(entry, where, kPrefixKeys);
    if (kind_text == "map") refuse_unknown_keys(entry, where, kMapKeys);
    if (kind_text == "regex") {
      refuse_unknown_keys(entry, where, kRegexKeys);
      if (auto enc = entry.find("encode"); enc != entry.end())
        refuse_unknown_keys(*enc, where + ".encode", kEncodeKeys);
    }
  }
  if (kind_text == "prefix") {
    codec.kind = cypher::ValueCodec::Kind::Prefix;
    const auto prefix = entry.find("prefix");
    if (prefix == entry.end() || !prefix->is_string()) {
      throw Error(fmt::format("value_codecs[{}] (prefix) requires `prefix` (string)", i));
    }
    codec.prefix = prefix->get<std::string>();
    // Int is the default when the entry has no stored_type.
    codec.stored_type = cypher::ValueCodec::StoredType::Int;
    if (auto st = entry.find("stored_type"); st != entry.end() && st->is_string()) {
      const std::string& t = st->get_ref<const std::string&>();
      if (t == "int") {
        codec.stored_type = cypher::ValueCodec::StoredType::Int;
      } else if (t == "float") {
        codec.stored_type = cypher::ValueCodec::StoredType::Float;
      } else if (t == "str") {
        codec.stored_type = cypher::ValueCodec::StoredType::Str;
      } else {
        throw Error(fmt::format("value_codecs[{}].stored_type = {} invalid (int | float | str)", i,
                                debug_quote(t)));
      }
    }
  } else if (kind_text == "map") {
    codec.kind = cypher::ValueCodec::Kind::Map;
    const auto map = entry.find("map");
    if (map == entry.end() || !map->is_object()) {
      throw Error(fmt::format(
          "value_codecs[{}] (map) requires `map` (mapping of string \xe2\x86\x92 value)", i));
    }
    // The result side looks a stored value up to find its name: two names for one value would
    // make that answer depend on table order.
    std::unordered_set<Value, ValueHashFx> stored_values;
    for (const auto& [name, json] : map->items()) {
      Value v;
      // The conversion error is caught here so that the message can name the map key as well as
      // the codec's index.
      try {
        v = value_from_json(json);
      } catch (const std::exception& e) {
        throw Error(fmt::format("value_codecs[{}].map.{}: {}", i, name, e.what()));
      }
      // insert() returns false in `second` when an equal value is already there: for {"a": 1, "b":
      // 1} the entry that comes second is refused. The set takes a copy of v, which leaves v
      // intact for the move into the codec's map below.
      if (!stored_values.insert(v).second) {
        throw Error(fmt::format(
            "value_codecs[{}].map is not bijective \xe2\x80\x94 two keys map to the same value, so the "
            "result-side encode would be ambiguous",
            i));
      }
      codec.map.emplace(name, std::move(v));
    }
  } else if (kind_text == "regex") {
    codec.kind = cypher::ValueCodec::Kind::Regex;
    const auto match = entry.find("match");
    if (match == entry.end() || !match->is_string()) {
      throw Error(fmt::format("value_codecs[{}] (regex) requires `match` (regex string)", i));
    }
    codec.match = match->get<std::string>();
    // Checked at boot so that a bad pattern stops the server here, with the codec's index in the
    // message, rather than surfacing when a query first uses it.
    check_pattern(codec.match,
                  fmt::format("value_codecs[{}].match {} is not a valid regex", i, debug_quote(codec.match)));
    const auto decode = entry.find("decode");
    if (decode == entry.end() || !decode->is_string()) {
      throw Error(fmt::format("value_codecs[{}] (regex) requires `decode` (replacement template)", i));
    }
    codec.decode = decode->get<std::string>();
    // encode is optional, and an explicit null counts as leaving it out; the two encode fields
    // then keep their initial values. Once a mapping is given, both match and replace are
    // required.
    if (auto enc = entry.find("encode"); enc != entry.end() && !enc->is_null()) {
      if (!enc->is_object()) {
        throw Error(fmt::format("value_codecs[{}].encode must be a mapping {{match, replace}}", i));
      }
      const auto em = enc->find("match");
      if (em == enc->end() || !em->is_string()) {
        throw Error(fmt::format("value_codecs[{}].encode.match (regex) is required", i));
      }
      codec.encode_match = em->get<std::string>();
      check_pattern(codec.encode_match, fmt::format("value_codecs[{}].encode.match {} is not valid", i,
                                                    debug_quote(codec.encode_match)));
      const auto er = enc->find("replace");
      if (er == enc->end() || !er->is_string()) {
        throw Error(fmt::format("value_codecs[{}].encode.replace (template) is required", i));
      }
      codec.encode_replace = er->get<std::string>();
    }
  } else {
    throw Error(fmt::format("value_codecs[{}].kind = {} is not supported (prefix | map | regex)", i,
                            debug_quote(kind_text)));
  }
  return codec;
}

std::vector<cypher::ValueCodec> parse_value_codecs(const Json* value) {
  std::vector<cypher::ValueCodec> out;
  // No key means no codecs, which is an empty list and not an error. The order of the manifest is
  // kept in the result.
  if (value == nullptr) return out;
  if (!value->is_array()) throw Error("extensions.value_codecs must be a list of codec mappings");
  for (std::size_t i = 0; i < value->size(); ++i) {
    try {
      out.push_back(parse_value_codec((*value)[i], i));
    } catch (const Error& e) {
      // Wraps the entry's own message as the cause, so the report names both the extension and the
      // failing entry. One bad entry rejects the whole list.
      throw Error("extensions.value_codecs parse failed", e);
    }
  }
  return out;
}

// ---- ontology and recipe catalogue ----------------------------------------------------------

std::optional<OntologyExtension> parse_ontology_extension(const Manifest* manifest,
                                                          const std::string& base_dir) {
  const Json* value = extension(manifest, "ontology");
  if (value == nullptr) return std::nullopt;
  // One message serves two failures, a value that is no mapping and a `file` that is missing or no
  // string, since both are cured by the same shape.
  constexpr std::string_view kShape = "extensions.ontology must be a map with a 'file' path (JSON document)";
  if (!value->is_object()) throw Error(std::string(kShape));
  static constexpr std::array<std::string_view, 2> kOntologyKeys = {"file", "materialize"};
  refuse_unknown_keys(*value, "extensions.ontology", kOntologyKeys);
  bool materialize = false;
  if (auto m = value->find("materialize"); m != value->end()) {
    if (!m->is_boolean()) throw Error("extensions.ontology.materialize must be a boolean");
    materialize = m->get<bool>();
  }
  const auto file = value->find("file");
  if (file == value->end() || !file->is_string()) throw Error(std::string(kShape));
  const std::string& declared = file->get_ref<const std::string&>();
  // A leading slash makes the path absolute and base_dir is left out. Otherwise the path is taken
  // from base_dir and not from the working directory: with base_dir "/srv/graphs", "onto.json"
  // becomes "/srv/graphs/onto.json".
  const std::string path =
      !declared.empty() && declared.front() == '/' ? declared : (fs::path(base_dir) / declared).string();
  std::string text;
  // read_document returns errno as its result, so a missing file and a directory in its place each
  // reach the operator with the system's own reason.
  if (const int err = read_document(path, text); err != 0) {
    throw Error::with_os_error(fmt::format("extensions.ontology: cannot read {}", debug_quote(path)), err);
  }
  auto parsed = ontology_from_json(text);
  if (auto* failure = std::get_if<std::string>(&parsed)) {
    throw Error(fmt::format("extensions.ontology {}: {}", debug_quote(path), *failure));
  }
  // The store is moved into a shared pointer to const: whoever receives the settings can share it
  // without copying, and none of them can change it through that pointer.
  auto store = std::make_shared<const OntologyStore>(std::get<OntologyStore>(std::move(parsed)));
  log::event(log::Level::Info, kExtensionsLogTarget,
             "manifest ontology parsed (memory-only; persists only via an explicit save_graph)",
             {{"classes", std::to_string(store->classes.size())},
              {"relationships", std::to_string(store->relationships.size())},
              {"materialize", materialize ? "true" : "false"}});
  return OntologyExtension{std::move(store), materialize};
}

RecipeCatalogSettings parse_recipe_catalog_extension(const Manifest* manifest,
                                                     const recipes::RecipeCatalog& catalog) {
  // Reads two separate extension keys, the recipe_catalog budgets and the recipe_tools switch, and
  // takes the tool names from the given catalogue. It keeps no state, so it can be run again with
  // a different catalogue, as the boot sequence needs.
  RecipeCatalogSettings s;
  if (const Json* value = extension(manifest, "recipe_catalog")) {
    if (!value->is_object()) {
      throw Error(
          "extensions.recipe_catalog must be a mapping of budget names to integers "
          "(block_budget, description_budget)");
    }
    for (const auto& [key, v] : value->items()) {
      // nlohmann may hold a whole number as signed or unsigned, depending on how the value was
      // built, so both are tested. 0 and 4096 pass; -1, 1.5 and "4096" do not. After this test the
      // conversion to uint64_t below cannot wrap a negative number.
      const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
      if (!whole) {
        throw Error(fmt::format("extensions.recipe_catalog.{} must be a non-negative integer; found {}",
                                key, v.dump()));
      }
      const std::uint64_t n = v.get<std::uint64_t>();
      if (key == "block_budget") {
        // Zero is refused for the block budget alone; description_budget accepts it.
        if (n == 0) {
          throw Error(
              "extensions.recipe_catalog.block_budget must be at least 1 byte; a zero budget "
              "publishes no catalogue at all");
        }
        s.block_budget = n;
      } else if (key == "description_budget") {
        s.description_budget = n;
      } else {
        throw Error(fmt::format(
            "extensions.recipe_catalog: unknown key `{}` (block_budget, description_budget)", key));
      }
    }
  }
  // On unless the operator turns it off: a catalogue query that names a tool asked to be one.
  if (auto v = boolean_key(manifest, "recipe_tools", "extensions.recipe_tools must be a boolean")) {
    s.recipe_tools = *v;
  }
  if (s.recipe_tools) {
    // The result is a variant. When it does not hold the name map, tool_names stays empty and
    // nothing is thrown here. When it does, the names come out sorted, because std::map iterates
    // in key order.
    auto names = recipes::catalog_tool_names_check(catalog);
    if (auto* map = std::get_if<std::map<std::string, std::string>>(&names)) {
      for (const auto& [tool, query] : *map) s.tool_names.push_back(tool);
    }
  }
  return s;
}

// ---- write scope, width, label, instructions ---------------------------------------------------

std::vector<std::string> split_write_scope(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing comma is handled: for "A," the second round
  // starts at 2, finds no comma, takes an empty piece and stops. Blank pieces are dropped, so "A,
  // ,B" gives A and B, and an empty text gives an empty list.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string t = trimmed(piece);
    if (!t.empty()) out.push_back(t);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> merge_write_scope(
    const std::optional<std::string>& flag, const std::optional<std::vector<std::string>>& manifest) {
  // Without the flag the manifest's value passes through as it is, unset included. A flag that is
  // present but blank is different: it yields an engaged, empty scope.
  if (!flag) return manifest;
  std::vector<std::string> from_flag = split_write_scope(*flag);
  if (!manifest) return from_flag;
  // The flag can narrow the manifest's scope but not widen it. The order is the flag's: "A,B,C"
  // against [C, A] gives [A, C]. Lists with nothing in common give an engaged but empty scope,
  // which must not be mistaken for having no scope.
  std::vector<std::string> effective;
  for (const std::string& t : from_flag) {
    if (std::find(manifest->begin(), manifest->end(), t) != manifest->end()) effective.push_back(t);
  }
  log::event(log::Level::Info, kExtensionsLogTarget,
             "write_scope pinned by both --write-scope and extensions.write_scope; the effective "
             "scope is their intersection",
             {{"manifest", join_texts(*manifest, ",")}, {"flag", join_texts(from_flag, ",")},
              {"effective", join_texts(effective, ",")}});
  return effective;
}

ParallelWidth parallel_width() {
  // Zero is treated like an unset variable and falls through to the count of usable processors.
  if (auto n = env_unsigned("TOVLEX_QUERY_THREADS"); n && *n > 0) {
    return {static_cast<std::size_t>(*n), "TOVLEX_QUERY_THREADS"};
  }
  std::size_t available = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on: pinned to 2 of 16, it gives
  // 2. The call can fail, for instance when the kernel's mask is larger than cpu_set_t; available
  // then stays 0 and the standard library is asked. That may answer 0 as well, so the result is
  // raised to 1.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) available = static_cast<std::size_t>(CPU_COUNT(&set));
  if (available == 0) available = std::thread::hardware_concurrency();
  return {available == 0 ? 1 : available, "available_parallelism"};
}

std::string lease_label(const std::optional<std::string>& flag, const std::string& comm_path) {
  // The sources are tried in order: the flag, TOVLEX_LEASE_LABEL, the name of the parent process,
  // and the fixed default. A source that is blank after trimming counts as absent, so the label is
  // not empty just because someone set an empty flag or variable.
  if (flag) {
    if (std::string t = trimmed(*flag); !t.empty()) return t;
  }
  if (auto env = env_string("TOVLEX_LEASE_LABEL")) {
    if (std::string t = trimmed(*env); !t.empty()) return t;
  }
  // An empty comm_path means the real parent process. Passing a path replaces the /proc lookup,
  // which makes the result independent of who started the server.
  const std::string path = comm_path.empty() ? fmt::format("/proc/{}/comm", ::getppid()) : comm_path;
  std::string comm = read_trimmed_file(path);
  // Keeps what follows the last slash, so "bin/agent" becomes "agent". A name that ends in a slash
  // leaves nothing and falls to the default.
  if (const std::size_t slash = comm.rfind('/'); slash != std::string::npos) {
    comm = trimmed(std::string_view(comm).substr(slash + 1));
  }
  if (!comm.empty()) return comm;
  return std::string(kDefaultLeaseLabel);
}

std::string instructions_with_discovery_note(const std::optional<std::string>& instructions) {
  if (!instructions) return std::string(TOOL_DISCOVERY_NOTE);
  // The lowered copy is used for the search alone; the instructions themselves are returned with
  // their case intact. The cast to unsigned char matters because std::tolower is undefined for
  // negative values, which a plain char can hold for bytes above 0x7f.
  std::string lower = *instructions;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Instructions that already use this phrase, in whatever case, are taken to cover the point, and
  // no note is added.
  if (lower.find("always registered") != std::string::npos) return *instructions;
  if (trimmed(*instructions).empty()) return std::string(TOOL_DISCOVERY_NOTE);
  return *instructions + "\n\n" + std::string(TOOL_DISCOVERY_NOTE);
}

// ---- manifest -----------------------------------------------------------------------------

std::optional<Manifest> load_manifest(const Cli& cli, const ServeMode& mode) {
  try {
    // An explicit path wins over discovery, and a failure there is an error: it does not fall back
    // to a manifest found beside the graph.
    if (cli.mcp_config) {
      std::error_code ec;
      // fs::status follows symbolic links, so a link to a regular manifest file passes the check
      // below.
      const fs::file_status st = fs::status(*cli.mcp_config, ec);
      if (!fs::exists(st)) {
        throw quillet::ManifestError(
            "<manifest>", fmt::format("--mcp-config path does not exist: {}", debug_quote(*cli.mcp_config)));
      }
      if (!fs::is_regular_file(st)) {
        throw quillet::ManifestError(
            "<manifest>", fmt::format("--mcp-config path is not a regular file: {} (name a YAML manifest file)",
                                      debug_quote(*cli.mcp_config)));
      }
      return quillet::parse_manifest(*cli.mcp_config);
    }
    std::optional<std::string> found;
    // Discovery depends on the mode: a single graph looks for a manifest that belongs to its file,
    // the directory modes search their directory, and the last two take a manifest only from
    // --mcp-config. Finding none is normal and returns nullopt.
    switch (mode.kind) {
      case Kind::SingleGraph:
        found = quillet::sibling_manifest_path(mode.path);
        break;
      case Kind::Workspace:
      case Kind::LocalWorkspace:
      case Kind::Watch:
      case Kind::Vault:
        found = quillet::discover_manifest(mode.path);
        break;
      case Kind::SourceRoot:
      case Kind::Default:
        break;
    }
    if (!found) return std::nullopt;
    return quillet::parse_manifest(*found);
  } catch (const quillet::ManifestError& e) {
    // ManifestError is folded into Error so that callers have one type to handle; its text
    // survives as the cause.
    throw Error("manifest load failed", Error(e.what()));
  }
}

std::string manifest_base_dir(const Manifest* manifest) {
  if (manifest == nullptr) return current_dir_or_dot();
  // A manifest path without a directory part gives an empty string here. Joining a relative name
  // to it leaves the name as it was, so it is resolved against the working directory.
  return fs::path(manifest->path).parent_path().string();
}

void unregister_domain_tools(quillet::McpServer& server) {
  server.remove_tool("explore");
  server.remove_tool("read_code_source");
}

// ---- the settings -----------------------------------------------------------------------------

ExtensionSettings read_extension_settings(const Manifest* manifest, const Cli& cli,
                                          bool read_only_pin) {
  ExtensionSettings s;
  if (manifest != nullptr && manifest->extensions.is_object()) {
    // A key a skill tests (`applies_when: extension_enabled:`) is the skill's setting; any other
    // key this server does not read is a mistake that would leave its setting at the default.
    const std::vector<std::string> tested = skill_extension_names(*manifest);
    // The views point at the key constants and at the strings in `tested`, so `tested` must stay a
    // named variable that outlives this list.
    std::vector<std::string_view> known(KNOWN_EXTENSION_KEYS.begin(), KNOWN_EXTENSION_KEYS.end());
    for (const std::string& name : tested) known.push_back(name);
    for (const auto& [key, value] : manifest->extensions.items()) {
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      const std::string meant = close_keys(key, KNOWN_EXTENSION_KEYS);
      throw Error(fmt::format(
          "extensions.{} is not a key this server reads{} — nothing was started. The keys of "
          "extensions: {} (and a key that a skill of this manifest tests with `applies_when: "
          "extension_enabled:`)",
          key, meant.empty() ? std::string() : fmt::format(" (did you mean {}?)", meant),
          join_texts(std::vector<std::string>(KNOWN_EXTENSION_KEYS.begin(),
                                              KNOWN_EXTENSION_KEYS.end()),
                     ", ")));
    }
  }

  // cypher_recipes
  {
    // An absent key is handed to the parser as JSON null, so the catalogue goes through the same
    // path whether or not the manifest has one.
    const Json* value = extension(manifest, "cypher_recipes");
    auto parsed = recipes::recipe_catalog_parse(value != nullptr ? *value : Json());
    if (auto* failure = std::get_if<std::string>(&parsed)) {
      throw Error("extensions.cypher_recipes parse failed", Error(*failure));
    }
    s.cypher_recipes = std::get<recipes::RecipeCatalog>(std::move(parsed));
    s.has_cypher_recipes = !s.cypher_recipes.empty();
    if (s.has_cypher_recipes) {
      std::size_t queries = 0;
      for (const auto& [name, group] : s.cypher_recipes) queries += group.queries.size();
      log::event(log::Level::Info, kExtensionsLogTarget, "Cypher recipe catalog validated",
                 {{"recipes", std::to_string(s.cypher_recipes.size())},
                  {"queries", std::to_string(queries)}});
    }
  }

  // This tests whether the key is present, not its value: `graph_watch: false` draws the warning
  // as well, and a value that is no boolean throws.
  if (boolean_key(manifest, "graph_watch", "extensions.graph_watch must be a boolean (true or false)")) {
    log::event(log::Level::Warn, kExtensionsLogTarget,
               "extensions.graph_watch is retired \xe2\x80\x94 a --graph server now refreshes "
               "automatically on every tool call; remove the key");
  }

  s.tools_allow = string_list_key(manifest, "tools_allow", "extensions.tools_allow must be a list of tool names",
                                  "extensions.tools_allow entries must be tool names (strings); found ");

  // Read before the pin is looked at, so a mistyped value is refused on a read-only build too.
  const bool manifest_writable =
      boolean_key(manifest, "writable", "extensions.writable must be a boolean (true or false)").value_or(false);
  if (read_only_pin) {
    s.writable = false;
    if (manifest_writable || cli.writable) {
      // The enclosing condition guarantees at least one opt-in, so the last alternative can only
      // mean the flag.
      const char* overridden = manifest_writable && cli.writable ? "extensions.writable: true and --writable"
                               : manifest_writable               ? "extensions.writable: true"
                                                                 : "--writable";
      log::event(log::Level::Warn, kExtensionsLogTarget,
                 "this build pins the server read-only, so the write opt-in is inert; mutations"
                 "              stay refused",
                 {{"overridden", overridden}});
    }
  } else {
    // Either source is enough to turn writes on; `writable: false` in the manifest does not cancel
    // --writable.
    s.writable = manifest_writable || cli.writable;
  }

  const auto manifest_scope =
      string_list_key(manifest, "write_scope", "extensions.write_scope must be a list of node types",
                      "extensions.write_scope entries must be node types (strings); found ");
  s.write_scope = merge_write_scope(cli.write_scope, manifest_scope);
  // This only warns. The scope stays in the settings, and the server starts.
  if (s.write_scope && !s.writable) {
    log::event(log::Level::Warn, kExtensionsLogTarget,
               "--write-scope / extensions.write_scope is set on a server whose cypher_query is "
               "read-only; every mutation is refused already. Add --writable, or "
               "extensions.writable: true, to serve scoped writes.");
  }

  const bool manifest_parallel =
      boolean_key(manifest, "parallel", "extensions.parallel must be a boolean (true or false)").value_or(false);
  s.parallel = cli.parallel || manifest_parallel;

  // These three are copied as raw JSON without a check of their shape. The embedder is later
  // parsed from the manifest itself, not from this copy.
  if (const Json* v = extension(manifest, "embedder")) s.embedder = *v;
  if (const Json* v = extension(manifest, "csv_http_server")) s.csv_http_server = *v;
  if (const Json* v = extension(manifest, "fetch_images")) s.fetch_images = *v;
  return s;
}

LifecycleToolSettings lifecycle_tool_settings(const Manifest* manifest, bool writable,
                                              const std::optional<std::string>& csv_http_dir,
                                              const std::string& base_dir,
                                              const std::optional<std::vector<std::string>>& write_scope) {
  LifecycleToolSettings s;
  s.write_scope = write_scope;
  // The CSV directory, when there is one, doubles as the temporary directory. Otherwise it is
  // "temp" under base_dir, so "/srv/graphs" gives "/srv/graphs/temp"; the path is just composed
  // here, not created.
  s.temp_dir = csv_http_dir ? *csv_http_dir : (fs::path(base_dir) / "temp").string();
  // A writable server gets save_graph even if the manifest does not ask for it, while a read-only
  // one needs the manifest's builtin.
  s.save_graph = (manifest != nullptr && manifest->builtins.save_graph) || writable;
  s.writable = writable;
  s.temp_cleanup = manifest != nullptr && manifest->builtins.temp_cleanup == quillet::TempCleanup::OnOverview;
  return s;
}

BootConfig apply_manifest_extensions(const BootInputs& in) {
  log::init_logging();
  // A named local, not a temporary, because the reference below may bind to it and is used until
  // the end of the function.
  const ServerExtensions defaults;
  const ServerExtensions& extensions = in.extensions != nullptr ? *in.extensions : defaults;
  BootConfig boot;
  boot.mode = ServeMode::from_cli(in.cli);
  boot.storage = requested_storage_mode(boot.mode, in.cli);
  check_mode_directory(boot.mode);

  boot.manifest = load_manifest(in.cli, boot.mode);
  // Points into boot.manifest, so that optional must not be reassigned or moved from while the
  // steps below still use the pointer.
  const Manifest* manifest = boot.manifest ? &*boot.manifest : nullptr;
  boot.settings = read_extension_settings(manifest, in.cli, extensions.read_only);
  // Has to follow load_manifest: the manifest is looked up with the mode from the command line and
  // may then change that mode. The steps from here on, the default .env directory and the display
  // name among them, see the changed one.
  boot.mode = apply_local_workspace_override(std::move(boot.mode), manifest);

  // The default .env of a served directory may come from someone else (a cloned vault, a
  // shared workspace): the loader only fills GITHUB_TOKEN, GH_TOKEN and TOVLEX_* variables that
  // are not set yet, so such a file can neither override the operator's environment nor reach
  // the git children through GIT_*, LD_* or PATH.
  const quillet::env::LoadResult env = quillet::env::load_env(manifest, env_default_dir(boot.mode));
  if (env.error) throw Error("manifest env_file load failed", Error(*env.error));
  boot.env_file = env.applied;
  // A GitHub endpoint the client cannot use is refused here, never replaced by the public one:
  // the token must go only where the operator said.
  if (auto problem = quillet::github_settings_problem()) throw Error(std::move(*problem));

  // Reported once the environment file is in: the pool reads TOVLEX_QUERY_THREADS when it is
  // first used, so a width the file sets is the width the reads get.
  if (boot.settings.parallel) {
    const ParallelWidth w = parallel_width();
    log::event(log::Level::Info, kExtensionsLogTarget,
               "parallel runtime enabled for reads (--parallel / extensions.parallel); mutations "
               "stay sequential",
               {{"pool_threads", std::to_string(w.threads)}, {"width_source", std::string(w.source)}});
  }

  // The command line wins over the manifest, and the mode's display name fills in when neither
  // gives a name.
  boot.name = in.cli.name ? *in.cli.name
              : (manifest != nullptr && manifest->name) ? *manifest->name
                                                        : std::string(boot.mode.display_name());
  if (manifest != nullptr) boot.instructions = manifest->instructions;
  if (boot.mode.kind == Kind::Workspace || boot.mode.kind == Kind::LocalWorkspace) {
    boot.instructions = instructions_with_discovery_note(boot.instructions);
  }

  auto codecs = parse_value_codecs(extension(manifest, "value_codecs"));
  // Stored even when there are no codecs, so the pointer is set after a successful boot and
  // readers need not test it for null.
  boot.settings.value_codecs = std::make_shared<const std::vector<cypher::ValueCodec>>(std::move(codecs));

  // Checked now, with the manifest's own catalogue, so that a mistyped budget stops the boot
  // before a graph is opened or created; the run sequence reads it again over the merged
  // catalogue once the graph's recipes are known.
  boot.settings.recipe_catalog = parse_recipe_catalog_extension(manifest, boot.settings.cypher_recipes);

  // Comes after the environment file is loaded, so a TOVLEX_LEASE_LABEL set there is taken into
  // account.
  boot.lease_label = lease_label(in.cli.lease_label, in.comm_path);

  check_vault_producer(boot.mode, extensions);

  boot.settings.ontology = parse_ontology_extension(manifest, manifest_base_dir(manifest));
  // Placed after the other checks because it runs the host's factory, which may be slow: a mistake
  // in the ontology or the codecs is reported before a model is built. A missing handle gives a
  // null pointer, which matters only if the manifest asks for an embedder.
  boot.embedder = parse_embedder_extension(manifest, in.embedder_factory.get());
  if (boot.embedder) {
    log::event(log::Level::Debug, "tovlex_mcp_server::embedder",
               "embedder loaded before any graph is active; binding deferred");
  }
  return boot;
}

}  // namespace tovlex::mcp_server

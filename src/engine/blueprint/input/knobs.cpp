/*
 * Turns the JSON settings of a `files` entry into typed option records, or into one message saying
 * what is wrong. The reading functions throw a KnobError through `refuse` at the first failed
 * check, and `read_delimited_options` and `read_sheet_options` catch it and hand the text back in
 * a variant. The validators run these same readers and drop the record, so checking and reading
 * accept the same settings. The format table ties each format name to its keys and its validator.
 */
#include "engine/blueprint/input/knobs.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/unicode_case.h"
#include "engine/util/utf8.h"

namespace tovlex::blueprint {

namespace knob_reading {

using Json = nlohmann::json;

constexpr std::string_view kCsvKeys[] = {"path", "format"};
// 'path' and 'format' must stay the first two entries: the format table cuts them off with
// subspan(2) and takes the rest as the settings keys.
constexpr std::string_view kDelimitedKeys[] = {
    "path",         "format",         "delimiter",   "quote",    "header",      "columns",
    "skip_lines",   "comment_prefix", "line_suffix", "encoding", "prefix_strip"};
// There is no 'path' here, and that absence is what makes `reads_file` answer false for a frame.
constexpr std::string_view kFrameKeys[] = {"format"};
constexpr std::string_view kXlsxKeys[] = {"path", "format", "sheet", "header_row", "unpivot"};

// The spans view the static key arrays above, so table rows can be handed out by pointer without
// any lifetime concern. For 'xlsx', subspan(2) leaves 'sheet', 'header_row' and 'unpivot'.
const InputFormat kFormats[] = {
    {"csv", kCsvKeys, {}, &files::accept_no_knobs},
    {"delimited", kDelimitedKeys, std::span<const std::string_view>(kDelimitedKeys).subspan(2),
     &knobs::validate_delimited},
    {"frame", kFrameKeys, {}, &files::accept_no_knobs},
    {"xlsx", kXlsxKeys, std::span<const std::string_view>(kXlsxKeys).subspan(2),
     &knobs::validate_xlsx},
};

// A message of the settings readers, carried to the reader's one exit.
struct KnobError {
  std::string message;
};

// Being noreturn lets callers go on as if the check had passed, and lets `count` end in a refusal
// without a return value.
template <class... Args>
[[noreturn]] void refuse(fmt::format_string<Args...> form, Args&&... args) {
  throw KnobError{fmt::format(form, std::forward<Args>(args)...)};
}

// Words the actual kind so that it fits after "but it is" in a message. The default covers the
// library's remaining kinds, such as binary.
std::string_view kind_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    default: return "a value";
  }
}

// Typed access to the top-level settings of one entry. The optional getters give nullopt for an
// absent key and refuse a value of the wrong kind, so a caller can tell "not set" from "set
// wrongly". It borrows the name and the spec, which must outlive it.
class KnobReader {
 public:
  KnobReader(std::string_view name, const FileSpec& spec) : name_(name), spec_(spec) {}

  const Json* get(std::string_view key) const {
    const GenericValue* v = spec_.extra.find(key);
    // A key whose holder is empty counts as absent. A held JSON null is still a value, and the
    // typed getters refuse it as "null".
    return v && *v ? v->get() : nullptr;
  }
  std::string_view name() const { return name_; }

  std::optional<std::string> text(std::string_view key) const {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_string())
      refuse("files '{}': '{}' must be a string, but it is {}.", name_, key, kind_word(*v));
    return v->get<std::string>();
  }

  // Builds on `text`, so a wrong kind is reported before emptiness, and an absent key still gives
  // nullopt.
  std::optional<std::string> nonempty_text(std::string_view key) const {
    std::optional<std::string> t = text(key);
    if (t && t->empty())
      refuse("files '{}': '{}' is empty — drop the key instead, an empty one matches every line.",
             name_, key);
    return t;
  }

  // Nothing is converted: 0, 1 and the string "false" are all refused.
  std::optional<bool> flag(std::string_view key) const {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean())
      refuse("files '{}': '{}' must be true or false, but it is {}.", name_, key, kind_word(*v));
    return v->get<bool>();
  }

  std::optional<std::vector<std::string>> column_list(std::string_view key) const {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    return read_column_list(*v, key);
  }

  // Takes the value itself rather than looking it up, because 'id_columns' sits inside the
  // 'unpivot' object, where `get` does not reach. Empty lists and repeated names pass; the callers
  // check those.
  std::vector<std::string> read_column_list(const Json& v, std::string_view key) const {
    if (!v.is_array())
      refuse("files '{}': '{}' must be a list of column names, but it is {}.", name_, key,
             kind_word(v));
    std::vector<std::string> out;
    for (const Json& e : v) {
      if (!e.is_string())
        refuse("files '{}': every entry of '{}' must be a column name, but one is {}.", name_, key,
               kind_word(e));
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  std::optional<std::uint64_t> count(std::string_view key, std::string_view unit) const {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A whole number may be stored as signed even when it is not negative, so both storage kinds
    // are accepted.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    // Negative and fractional numbers end up here and are shown by value, e.g. -1 or 2.5. A float
    // is refused even when it is whole, such as 3.0. Non-numbers fall through and are named by
    // kind.
    if (v->is_number())
      refuse("files '{}': '{}' must be a whole number of {} that is not negative, but it is {}.",
             name_, key, unit, v->dump());
    refuse("files '{}': '{}' must be a whole number of {}, but it is {}.", name_, key, unit,
           kind_word(*v));
  }

 private:
  std::string_view name_;
  const FileSpec& spec_;
};

// Gives the later entry of the first pair found, e.g. index 2 for a, b, a, or null without a
// repeat. Empty names are compared too. The pointer is into `names`, so it holds only while that
// vector is unchanged. The pairwise scan is quadratic, which suits short lists.
const std::string* first_repeated(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (names[i] == names[j]) return &names[i];
  return nullptr;
}

// The order of the checks decides which message a spec with several mistakes gets, so moving a
// block changes the answer. Keys that are absent leave the defaults of DelimitedOptions in place.
DelimitedOptions delimited_options(const KnobReader& s) {
  const std::string_view name = s.name();
  DelimitedOptions o;
  // Checked through `get` first so that a missing key gets its own message; after this, `text`
  // either yields a value or refuses, and dereferencing it below is sound.
  if (!s.get("delimiter"))
    refuse("files '{}': a 'delimited' input needs a 'delimiter' — the text between two fields, "
           "e.g. \"\\t\" or \"\\t|\\t\".",
           name);
  o.delimiter = *s.text("delimiter");
  if (o.delimiter.empty())
    refuse("files '{}': 'delimiter' is empty — there is no text between two fields to split on.",
           name);
  if (std::optional<std::string> q = s.text("quote")) {
    // The size is in bytes, so an empty quote and a non-ASCII character such as 'é', two bytes in
    // UTF-8, are both refused.
    if (q->size() != 1)
      refuse("files '{}': 'quote' must be a single ASCII character, but it is '{}'.", name, *q);
    if (o.delimiter.size() > 1)
      refuse("files '{}': 'quote' cannot be used with the multi-character delimiter '{}' — a "
             "file split on a multi-character separator is read line by line, with no quoting. "
             "Drop 'quote'.",
             name, knobs::escape_delimiter(o.delimiter));
    o.quote = q->front();
  }
  const std::optional<bool> header = s.flag("header");
  std::optional<std::vector<std::string>> columns = s.column_list("columns");
  // Only an explicit false makes the file headerless. With 'header' absent the file is taken to
  // have a header row, so 'columns' on its own is refused as well.
  const bool headerless = header.has_value() && !*header;
  if (columns && !headerless)
    refuse("files '{}': 'columns' is set together with \"header\": true — the file's own header "
           "row would name the columns and 'columns' would be ignored. Set \"header\": false to "
           "name them here.",
           name);
  // Together with the check before it, this makes `o.columns` present exactly when the file has no
  // header row, which is what DelimitedOptions promises.
  if (!columns && headerless)
    refuse("files '{}': \"header\": false needs 'columns' — a file with no header row has nothing "
           "to name its columns.",
           name);
  if (columns) {
    if (columns->empty())
      refuse("files '{}': 'columns' is empty — a headerless file needs one name per column.",
             name);
    if (const std::string* twice = first_repeated(*columns))
      refuse("files '{}': 'columns' names '{}' twice — a spec asking for that column would "
             "always read the first one.",
             name, *twice);
    o.columns = std::move(columns);
  }
  o.comment_prefix = s.nonempty_text("comment_prefix");
  o.line_suffix = s.nonempty_text("line_suffix");
  // Kinds are checked over every entry before any emptiness.
  if (const Json* p = s.get("prefix_strip")) {
    if (!p->is_object())
      refuse("files '{}': '{}' must be an object of column name → text, but it is {}.", name,
             "prefix_strip", kind_word(*p));
    // The library's default object type is a sorted map, so the pairs arrive in ascending byte
    // order of the column names without a sort here.
    for (const auto& [column, value] : p->items()) {
      if (!value.is_string())
        refuse("files '{}': '{}' entry '{}' must be text, but it is {}.", name, "prefix_strip",
               column, kind_word(value));
      o.prefix_strip.emplace_back(column, value.get<std::string>());
    }
    // A second pass is needed to keep the order of the checks: for {"a": "", "b": 3} the answer is
    // about the number in 'b', not the empty text in 'a'.
    for (const auto& [column, prefix] : o.prefix_strip) {
      if (prefix.empty())
        refuse("files '{}': 'prefix_strip' entry '{}' is empty — every cell starts with an empty "
               "prefix, so there is nothing to strip.",
               name, column);
    }
  }
  o.skip_lines = s.count("skip_lines", "lines").value_or(0);
  if (std::optional<std::string> e = s.text("encoding")) {
    // Spaces, hyphens and underscores are dropped and case is folded before comparing, so "UTF_8"
    // becomes "utf8" and "ISO-8859-1" becomes "iso88591". The refusal below still shows the
    // spelling as written.
    std::string folded;
    for (char c : *e)
      if (c != ' ' && c != '-' && c != '_') folded.push_back(c);
    folded = to_lower_full(folded);
    if (folded == "utf8") {
      o.encoding = Encoding::Utf8;
    } else if (folded == "latin1" || folded == "iso88591") {
      o.encoding = Encoding::Latin1;
    } else {
      refuse("files '{}': unknown encoding '{}' — this build decodes 'utf-8' (the default) and "
             "'latin-1'.",
             name, *e);
    }
  }
  return o;
}

// Reads one required output name from inside the 'unpivot' object, which the caller has already
// checked to be an object. Missing, wrong kind and empty are told apart, in that order.
std::string unpivot_name(const KnobReader& s, const Json& unpivot, std::string_view key) {
  const std::string_view name = s.name();
  auto it = unpivot.find(std::string(key));
  if (it == unpivot.end())
    refuse("files '{}': 'unpivot' needs '{}' — it names an output column.", name, key);
  if (!it->is_string())
    refuse("files '{}': '{}' must be a string, but it is {}.", name, key, kind_word(*it));
  std::string out = it->get<std::string>();
  if (out.empty())
    refuse("files '{}': 'unpivot' has an empty '{}' — it names an output column.", name, key);
  return out;
}

SheetOptions sheet_options(const KnobReader& s) {
  const std::string_view name = s.name();
  SheetOptions o;
  // The JSON kind decides the meaning: "0" is a sheet named 0, while 0 is the first sheet. Without
  // the key the first sheet is kept.
  if (const Json* sheet = s.get("sheet")) {
    if (sheet->is_string()) {
      o.sheet = sheet->get<std::string>();
    } else if (sheet->is_number_unsigned()) {
      o.sheet = sheet->get<std::uint64_t>();
    } else if (sheet->is_number_integer() && sheet->get<std::int64_t>() >= 0) {
      o.sheet = static_cast<std::uint64_t>(sheet->get<std::int64_t>());
    } else {
      // A number is shown by value, e.g. -1 or 1.5, since "a number" would not explain why it was
      // refused.
      const std::string shown =
          sheet->is_number() ? sheet->dump() : std::string(kind_word(*sheet));
      refuse("files '{}': 'sheet' must be a sheet name, or its position counting from 0, but it "
             "is {}.",
             name, shown);
    }
  }
  // An absent key leaves the default of 1. `count` accepts 0, so the lower bound has to be checked
  // here.
  if (std::optional<std::uint64_t> row = s.count("header_row", "rows")) {
    if (*row == 0)
      refuse("files '{}': 'header_row' counts rows from 1, the way the spreadsheet does, so 0 is "
             "not a row. The first row is 1.",
             name);
    o.header_row = *row;
  }
  if (const Json* u = s.get("unpivot")) {
    if (!u->is_object())
      refuse("files '{}': 'unpivot' must be an object with 'id_columns', 'name_to' and "
             "'value_to', but it is {}.",
             name, kind_word(*u));
    // Unknown keys are looked for before missing ones, so a misspelt 'name_too' is reported as
    // such and not as a missing 'name_to'.
    for (const auto& [key, _] : u->items()) {
      if (key != "id_columns" && key != "name_to" && key != "value_to")
        refuse("files '{}': 'unpivot' has no key '{}' — it reads {}.", name, key,
               "'id_columns', 'name_to', 'value_to'");
    }
    UnpivotSpec spec;
    auto ids = u->find("id_columns");
    if (ids == u->end())
      refuse("files '{}': 'unpivot' needs 'id_columns' — the columns that stay columns; every "
             "other column becomes rows.",
             name);
    spec.id_columns = s.read_column_list(*ids, "id_columns");
    if (spec.id_columns.empty())
      refuse("files '{}': 'unpivot' has an empty 'id_columns' — every column would become rows "
             "and no row would carry what it is about.",
             name);
    if (const std::string* twice = first_repeated(spec.id_columns))
      refuse("files '{}': 'unpivot' names '{}' twice in 'id_columns'.", name, *twice);
    spec.name_to = unpivot_name(s, *u, "name_to");
    spec.value_to = unpivot_name(s, *u, "value_to");
    if (spec.name_to == spec.value_to)
      refuse("files '{}': 'unpivot' gives 'name_to' and 'value_to' the same name '{}' — one "
             "column cannot hold both the header and the cell.",
             name, spec.name_to);
    // The id columns and the two new columns end up side by side in one table, so neither new name
    // may match an id column.
    for (const std::string* out : {&spec.name_to, &spec.value_to}) {
      if (std::find(spec.id_columns.begin(), spec.id_columns.end(), *out) != spec.id_columns.end())
        refuse("files '{}': 'unpivot' writes '{}', which is already an id column — the output "
               "would carry that name twice.",
               name, *out);
    }
    // The spec is stored only after every check on it has passed.
    o.unpivot = std::move(spec);
  }
  return o;
}

}  // namespace knob_reading

using namespace knob_reading;

std::span<const InputFormat> input_formats() noexcept { return kFormats; }

// The comparison is exact and case-sensitive. An unknown name gives null; otherwise the pointer is
// into the static table and stays valid.
const InputFormat* find_input_format(std::string_view name) noexcept {
  for (const InputFormat& f : kFormats)
    if (f.name == name) return &f;
  return nullptr;
}

// Derived from the accepted keys, so a new format needs no separate flag: listing 'path' is
// enough.
bool reads_file(const InputFormat& format) noexcept {
  return std::find(format.accepted_keys.begin(), format.accepted_keys.end(), "path") !=
         format.accepted_keys.end();
}

namespace files {
// Used by formats without settings of their own. It does not look at the spec, so it reports
// nothing about stray keys either.
std::optional<std::string> accept_no_knobs(std::string_view, const FileSpec&) {
  return std::nullopt;
}
}  // namespace files

namespace knobs {

// The single exit for KnobError on this path; other exceptions pass through. The reader is a
// temporary, which works because the record owns copies of all it read.
std::variant<DelimitedOptions, std::string> read_delimited_options(std::string_view name,
                                                                   const FileSpec& spec) {
  try {
    return delimited_options(KnobReader(name, spec));
  } catch (KnobError& e) {
    return std::move(e.message);
  }
}

std::variant<SheetOptions, std::string> read_sheet_options(std::string_view name,
                                                           const FileSpec& spec) {
  try {
    return sheet_options(KnobReader(name, spec));
  } catch (KnobError& e) {
    return std::move(e.message);
  }
}

// Runs the full reader and keeps just the message, so a rule added to `delimited_options` is
// enforced here too. nullopt means the settings are accepted.
std::optional<std::string> validate_delimited(std::string_view name, const FileSpec& spec) {
  auto r = read_delimited_options(name, spec);
  if (auto* m = std::get_if<std::string>(&r)) return std::move(*m);
  return std::nullopt;
}

std::optional<std::string> validate_xlsx(std::string_view name, const FileSpec& spec) {
  auto r = read_sheet_options(name, spec);
  if (auto* m = std::get_if<std::string>(&r)) return std::move(*m);
  return std::nullopt;
}

// Walks the text by code point, so multi-byte characters are kept whole. For example, a tab, a bar
// and a tab come out as \t|\t.
std::string escape_delimiter(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    char32_t c = 0;
    std::size_t n = utf8_decode(rest, c);
    // Bytes that do not decode are taken one at a time as their own value; without n = 1 the loop
    // would not advance.
    if (n == 0) {
      c = static_cast<unsigned char>(rest.front());
      n = 1;
    }
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(rest.substr(0, n));
        }
    }
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace knobs

}  // namespace tovlex::blueprint

#include "engine/io/ntriples/parse_stage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "engine/datatypes/interned_key.h"
#include "engine/io/ntriples/bz2_parallel.h"
#include "engine/util/compressed_input.h"

namespace tovlex::ntriples::load_stages {

// The name a direct property is written under: its predicate label, else its id.
std::string_view name_of_property(const NTriplesLoadOptions& options, std::string_view property) {
  if (auto it = options.predicate_labels.find(property); it != options.predicate_labels.end())
    return it->second;
  return property;
}

std::string utf8_error_text(const Utf8Error& err) {
  if (err.error_len == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", err.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", err.error_len,
                     err.valid_up_to);
}

// The parse of one batch: validation, the line grammar and the filters, which depend on nothing
// but the line and the options, so batches are parsed on worker threads while phase 1 groups
// and writes the entities of earlier ones in input order.
void parse_batch(ParsedBatch& out, const NTriplesLoadOptions& options, SeenNames& names) {
  const EntityLineBatch& batch = out.raw;
  const auto* languages = options.languages ? &*options.languages : nullptr;
  out.lines.resize(batch.line_starts.size());
  std::string_view previous_subject;
  bool have_previous = false;
  // The batch's entities so far (runs of lines of one subject).
  std::uint32_t entities = 0;
  names.begin_batch();
  for (std::size_t i = 0; i < batch.line_starts.size(); ++i) {
    ParsedLine& pl = out.lines[i];
    pl = ParsedLine{};
    const std::string_view line = batch.line(i);
    // Ids longer than a 16-bit length are no ids of a dump; such a line is skipped.
    auto slice = [&](std::string_view part, std::uint32_t& at, std::uint16_t& len) {
      if (part.size() > 0xFFFF) return false;
      at = static_cast<std::uint32_t>(part.data() - batch.bytes.data());
      len = static_cast<std::uint16_t>(part.size());
      return true;
    };
    if (!is_ascii_text(line)) {
      if (std::optional<Utf8Error> err = utf8_first_error(line)) {
        pl.state = ParsedLine::State::BadUtf8;
        if (out.bad_utf8.empty()) out.bad_utf8 = utf8_error_text(*err);
        out.lines.resize(i + 1);  // phase 1 ends at this line
        return;
      }
    }
    std::optional<ParsedTriple> t = parse_triple_line(line);
    if (!t || !t->subject) continue;
    if (t->object.bad_escape) {
      pl.state = ParsedLine::State::BadUtf8;
      if (out.bad_utf8.empty())
        out.bad_utf8 = fmt::format(
            "the escape {} of {}'s literal names no character (half of a surrogate pair without "
            "its other half, or a value past U+10FFFF)",
            *t->object.bad_escape, *t->subject);
      out.lines.resize(i + 1);  // phase 1 ends at this line
      return;
    }
    if (!slice(*t->subject, pl.subject_at, pl.subject_len) ||
        !slice(t->property, pl.property_at, pl.property_len) ||
        (t->object.kind == ObjectTerm::Kind::Entity &&
         !slice(t->object.text, pl.entity_at, pl.entity_len)))
      continue;
    pl.state = ParsedLine::State::Triple;
    pl.same_subject = have_previous && previous_subject == *t->subject;
    previous_subject = *t->subject;
    have_previous = true;
    if (!pl.same_subject) {
      ++entities;
      if (const std::optional<std::uint32_t> q = parse_q_number(*t->subject)) {
        pl.subject_numbered = true;
        pl.subject_number = *q;
      }
    }
    pl.predicate = t->predicate;
    pl.object = t->object.kind;
    using K = ObjectTerm::Kind;
    switch (t->predicate) {
      case PredicateKind::Direct:
        pl.kept = !options.predicates || options.predicates->contains(t->property);
        switch (t->object.kind) {
          case K::Entity:
            pl.instance_of = t->property == "P31";
            if (const std::optional<std::uint32_t> q = parse_q_number(t->object.text)) {
              pl.target_numbered = true;
              pl.target_number = *q;
            }
            break;
          case K::Plain:
            pl.value = Value::string(t->object.value);
            break;
          case K::LangTagged:
            pl.kept = pl.kept && (!languages || languages->contains(t->object.text));
            if (pl.kept) pl.value = Value::string(t->object.value);
            break;
          case K::Typed:
            pl.value = typed_literal_value(t->object.value, t->object.text);
            break;
          case K::Other:
            pl.kept = false;
            break;
        }
        if (pl.kept) {
          const std::string_view name = name_of_property(options, t->property);
          pl.name_key = InternedKey::from_name(name).as_u64();
          pl.name_seen = names.seen(pl.name_key, name);
          if (!pl.name_seen) names.met(pl.name_key, name, entities);
        }
        break;
      case PredicateKind::Label:
      case PredicateKind::Description:
        // What literal_text accepts under the language filter.
        pl.kept = t->object.kind == K::Plain ||
                  (t->object.kind == K::LangTagged &&
                   (!languages || languages->contains(t->object.text)));
        if (pl.kept) pl.value = Value::string(t->object.value);
        break;
      default:
        break;
    }
  }
  names.commit(entities);
}

// Where the first accepted line that a parse worker refuses (bytes that are no UTF-8, an escape
// that names no character) stands in the input: its 1-based line and the column of its first
// bad byte, found by reading the input again from the start. Only a failing load asks; nothing
// when the input cannot be read again or holds no such line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> locate_refused_line(
    const std::string& path) {
  try {
    const Compression compression = compression_for_path(path);
    std::unique_ptr<ByteSource> input = compression == Compression::Bzip2
                                            ? parallel_bz2::open_path(path)
                                            : decompressing_source(compression, open_file_source(path));
    std::string line;
    std::uint64_t number = 0;
    auto check = [&]() -> std::optional<std::uint64_t> {
      ++number;
      if (!accepted_line(line.data(), line.size())) return std::nullopt;
      if (!is_ascii_text(line))
        if (std::optional<Utf8Error> err = utf8_first_error(line)) return err->valid_up_to + 1;
      if (std::optional<ParsedTriple> t = parse_triple_line(line);
          t && t->subject && t->object.bad_escape)
        if (const std::size_t at = line.find(*t->object.bad_escape); at != std::string::npos)
          return at + 1;
      return std::nullopt;
    };
    char buf[1 << 16];
    for (;;) {
      const std::size_t got = input->read(buf, sizeof buf);
      if (got == 0) break;
      for (std::size_t i = 0; i < got; ++i) {
        line.push_back(buf[i]);
        if (buf[i] != '\n') continue;
        if (std::optional<std::uint64_t> column = check()) return std::make_pair(number, *column);
        line.clear();
      }
    }
    if (!line.empty())
      if (std::optional<std::uint64_t> column = check()) return std::make_pair(number, *column);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace tovlex::ntriples::load_stages

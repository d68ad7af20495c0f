// The calendar step: a day table from `start` to `end`, the day-to-next-day edges, on request the
// Month and Quarter tables with day-to-level edges, and edges from other types' rows to the day
// their date column names. Every file goes through a staged writer, so that a failure leaves no
// temporary file and never replaces a file this run did not write.
#include <fmt/format.h>

#include "engine/blueprint/compute/messages.h"
#include "engine/blueprint/compute/steps.h"
#include "engine/blueprint/expr/compute_check.h"
#include "engine/datatypes/civil.h"
#include "engine/util/error.h"

namespace tovlex::compute {

namespace {

using blueprint::CalendarLink;
using blueprint::JunctionEdge;
using Calendar = blueprint::ComputeOp::Calendar;

// run_calendar picks a name by an index in which Monday is 0, so the order of these entries is
// part of that calculation.
constexpr std::string_view kWeekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};

// The day number of a "YYYY-MM-DD" text, or the reason it names no day.
std::variant<std::int64_t, std::string> parse_day(std::string_view text) {
  // The length is tested first, so that positions 4 and 7 and the fixed offsets read by `number`
  // stay inside the text. "2024-1-05" has nine bytes and is refused here.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::string("expected the form YYYY-MM-DD");
  // Reads `n` digits from `at` and gives nothing at the first byte that is not a digit, so a sign
  // or a space is refused. With at most four digits the unsigned sum cannot overflow.
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (!year || !month || !day) return std::string("expected the form YYYY-MM-DD");
  // The month is tested before the day because days_in_month takes it as an argument and should
  // see only 1 to 12. "2023-02-29" passes here and ends as "day out of range".
  if (*month < 1 || *month > 12) return std::string("month out of range");
  if (*day < 1 || *day > days_in_month(*year, *month)) return std::string("day out of range");
  return days_from_civil(*year, *month, *day);
}

// The zero padding makes ten bytes for the years 0 to 9999, the range parse_day can produce. Code
// that cuts the year at 4 bytes and the month at 7 depends on that width.
void append_iso(std::string& out, const CivilDate& d) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string iso_of(std::int64_t day) {
  std::string out;
  append_iso(out, civil_from_days(day));
  return out;
}

// Month 5 gives (5 - 1) / 3 + 1 = 2, so "2024" and 5 become "2024-Q2". The month must be at least
// 1, since 0 - 1 wraps around in unsigned arithmetic.
std::string quarter_key(std::string_view year4, unsigned month) {
  return fmt::format("{}-Q{}", year4, (month - 1) / 3 + 1);
}

// One requested level above the day. The name serves as the node type, as the key in the hierarchy
// registry and as part of the output keys.
struct Level {
  std::string name;        // "Month" or "Quarter"
  std::string key_column;  // "month_iso" or "quarter_iso"
  // The edge name given in the step; the day type declares its junction edge to the level under
  // it.
  std::string edge;
};

// Whether `spec` is exactly what an earlier calendar of this build generated for `level`.
bool is_generated_level(const NodeSpec& spec, const std::string& csv, const std::string& key) {
  // The test covers the three fields write_hierarchy_table sets and requires the other listed ones
  // to be empty, so a declared type with even one property does not match. A field newly set there
  // must be allowed here too, or a second calendar would be told that the first one's Month is
  // unrelated.
  return spec.csv == csv && spec.pk == key && spec.title == key && !spec.file && !spec.parent &&
         !spec.parent_fk && spec.properties.empty() && spec.labels.empty() &&
         spec.skipped.empty() && spec.filter.empty() && spec.connections.fk_edges.empty() &&
         spec.connections.junction_edges.empty() && spec.sub_nodes.empty() &&
         !spec.timeseries && spec.extra.empty();
}

// An open staged output, or the calendar's "open" message for it.
std::optional<StagedCsvWriter> open_plain(ComputeContext& ctx, const std::string& root,
                                          const OutputKey& key, std::string_view label,
                                          std::string& message) {
  // Whether an existing file may be replaced depends on this exact path being in `ctx.published`,
  // where finish_plain puts it. Both sides must therefore use the same joined form of the path.
  const std::string final_path = blueprint::join_path(root, output_path(ctx.outputs, key));
  StagedCsvWriter::Failure failure;
  auto writer = StagedCsvWriter::open(final_path, std::string(label),
                                      ctx.published.contains(final_path), failure);
  // Only the cause is taken from the failure, whose own message has a different wording for each
  // stage.
  if (!writer) message = fmt::format("{}: open {}: {}", label, final_path, failure.cause);
  return writer;
}

// Publishes `writer`; nothing, or `flush_message` around the cause.
std::optional<std::string> finish_plain(ComputeContext& ctx, StagedCsvWriter& writer,
                                        std::string_view flush_message) {
  // The path is copied before finishing and enters the published set only on success. A failed
  // publish thus gives later steps no leave to replace whatever stands at that path.
  std::string final_path = writer.final_path();
  if (auto failure = writer.finish())
    return fmt::format(fmt::runtime(flush_message), failure->cause);
  ctx.published.insert(std::move(final_path));
  return std::nullopt;
}

// ---- links -----------------------------------------------------------------------------------

struct LinkSource {
  // A source opened for a link whose header has not been read yet; callers run read_header before
  // they look up columns.
  SourceCsv csv;
  std::string key_column;
  // Borrowed from the properties of the source's specification, and null when the date column is
  // not declared there. It must be used before those properties change.
  const std::string* date_type = nullptr;
};

// The link's source opened, nothing when its file does not exist, or the message.
std::variant<std::monostate, LinkSource, std::string> open_link_source(const CalendarLink& link,
                                                                       const Blueprint& bp,
                                                                       const std::string& root) {
  // An undeclared type, a missing key and a missing `csv` entry are errors, but a declared file
  // that does not exist is not: the empty alternative tells both callers to pass over the link.
  const NodeSpec* spec = find_node_spec(bp, link.from);
  if (spec == nullptr) return fmt::format("calendar link: unknown source type '{}'", link.from);
  if (!spec->pk) return calendar_link_without_pk_message(link.from);
  if (!spec->csv) return fmt::format("calendar link: source '{}' has no csv", link.from);
  std::optional<std::string> path = existing_source_path(root, *spec->csv);
  if (!path) return std::monostate{};
  std::string error;
  std::optional<SourceCsv> csv = SourceCsv::open(*path, error);
  if (!csv) return fmt::format("calendar link: open {}: {}", *path, error);
  return LinkSource{std::move(*csv), *spec->pk,
                    spec->properties.find(link.date_col.value_or(""))};
}

// The positions of the key column and the date column, or the message naming the missing one.
std::variant<std::pair<std::size_t, std::size_t>, std::string> link_columns(
    std::span<const std::string> header, const std::string& key_column,
    const std::string& date_col) {
  // The key is looked up first, so when both columns are missing the message names the key.
  auto key = name_eq(header, key_column);
  if (!key) return fmt::format("calendar link: pk '{}' not in source headers", key_column);
  auto date = name_eq(header, date_col);
  if (!date) return fmt::format("calendar link: date_col '{}' not in source headers", date_col);
  return std::pair{*key, *date};
}

std::optional<std::string> check_calendar_link(const CalendarLink& link, const Blueprint& bp,
                                               const std::string& root, const Calendar& op) {
  // Looks for the errors write_calendar_link could meet in the source, before the step has written
  // a table. Types this step will generate are checked against headers known in advance, because
  // their files may not exist yet; other sources are opened and read to the end.
  const std::string date_col = link.date_col.value_or("");
  // Must stay equal to the header run_calendar writes for the day table, otherwise a link from the
  // day type is judged by columns the table does not have.
  static const std::vector<std::string> kDayHeader = {"iso", "year", "month",
                                                      "day", "quarter", "weekday"};
  auto known = [&](std::vector<std::string> header,
                   const std::string& key) -> std::optional<std::string> {
    auto cols = link_columns(header, key, date_col);
    if (auto* m = std::get_if<std::string>(&cols)) return std::move(*m);
    return std::nullopt;
  };
  // A link from the day type with date column "iso" passes here without touching the disk.
  if (link.from == op.type) return known(kDayHeader, "iso");
  // "Month" counts as generated only when this step asks for that level; otherwise it goes through
  // the lookup below like other declared types. The same holds for "Quarter".
  if (link.from == "Month" && op.in_month_edge) return known({"month_iso"}, "month_iso");
  if (link.from == "Quarter" && op.in_quarter_edge) return known({"quarter_iso"}, "quarter_iso");
  auto opened = open_link_source(link, bp, root);
  if (auto* m = std::get_if<std::string>(&opened)) return std::move(*m);
  // A missing source file passes the check, matching write_calendar_link, which writes nothing for
  // it.
  if (std::holds_alternative<std::monostate>(opened)) return std::nullopt;
  LinkSource& source = std::get<LinkSource>(opened);
  if (auto err = source.csv.read_header()) return fmt::format("calendar link: header: {}", *err);
  auto cols = link_columns(source.csv.header(), source.key_column, date_col);
  if (auto* m = std::get_if<std::string>(&cols)) return std::move(*m);
  std::vector<std::string> fields;
  // The rows are read for their errors alone and the fields are dropped. A malformed row near the
  // end of a long source thus stops the step before the day table is opened, at the price of
  // reading the source twice.
  for (;;) {
    const SourceCsv::Status status = source.csv.next(fields);
    if (status == SourceCsv::Status::End) return std::nullopt;
    if (status == SourceCsv::Status::Failed)
      return fmt::format(msg::kCalendarLinkRow, source.csv.error());
  }
}

// The day key a date cell names: a text of ten or more bytes that starts with digits and
// dashes, dashes fifth and eighth; else nothing.
std::optional<std::string_view> day_key(const ExprValue& value) {
  // A cell parsed to something other than text names no day. The length test precedes the two
  // index reads, so short texts are not read past their end. "2024-03-05T10:00" yields
  // "2024-03-05".
  const auto* text = std::get_if<std::string>(&value.v);
  if (text == nullptr || text->size() < 10 || (*text)[4] != '-' || (*text)[7] != '-')
    return std::nullopt;
  if (utf8_char(*text, 10)) return std::nullopt;
  // The view points into `value`, so the caller must keep that value alive while using the key;
  // passing a temporary would leave the view dangling.
  return std::string_view(*text).substr(0, 10);
}

std::optional<std::string> write_calendar_link(const CalendarLink& link, Blueprint& bp,
                                               const std::string& root, const std::string& type,
                                               ComputeContext& ctx) {
  // Runs after the day type and its levels are in the blueprint and their tables are published. A
  // link from one of those types therefore finds its specification and file the same way as a link
  // from a declared type.
  auto opened = open_link_source(link, bp, root);
  if (auto* m = std::get_if<std::string>(&opened)) return std::move(*m);
  if (std::holds_alternative<std::monostate>(opened)) return std::nullopt;
  LinkSource& source = std::get<LinkSource>(opened);
  if (auto err = source.csv.read_header()) return fmt::format("calendar link: header: {}", *err);
  auto cols = link_columns(source.csv.header(), source.key_column, link.date_col.value_or(""));
  if (auto* m = std::get_if<std::string>(&cols)) return std::move(*m);
  const auto [key_at, date_at] = std::get<std::pair<std::size_t, std::size_t>>(cols);
  const CellType date_type = cell_type(source.date_type);

  const std::string edge_name = link.edge.value_or("");
  // Source type, day type and edge name together form the key, so two links from one source under
  // different edge names have different keys.
  const OutputKey key{OutputKey::Kind::CalendarLink, {link.from, type, edge_name}};
  std::string message;
  auto out = open_plain(ctx, root, key, "calendar link", message);
  if (!out) return message;
  // A source keyed by "iso", such as the day type itself, would give the table two columns of one
  // name, which SourceCsv::read_header refuses. The target column is then called "date_iso".
  const bool iso_key = source.key_column == "iso";
  const std::string source_fk = source.key_column;
  const std::string target_fk = iso_key ? "date_iso" : "iso";
  CsvWriter& csv = out->csv();
  csv.field(source_fk);
  csv.field(target_fk);
  if (auto err = csv.end_record()) return fmt::format(msg::kCalendarLinkWriteHeader, *err);
  std::vector<std::string> fields;
  for (;;) {
    const SourceCsv::Status status = source.csv.next(fields);
    if (status == SourceCsv::Status::End) break;
    if (status == SourceCsv::Status::Failed)
      return fmt::format(msg::kCalendarLinkRow, source.csv.error());
    const ExprValue date = parse_cell_value(fields[date_at], date_type);
    const std::optional<std::string_view> day = day_key(date);
    // A row whose date cell names no day gets no edge and is not an error, so empty or free-text
    // dates simply drop out.
    if (!day) continue;
    csv.field(fields[key_at]);
    csv.field(*day);
    if (auto err = csv.end_record()) return fmt::format(msg::kCalendarLinkWriteRow, *err);
  }
  // The table is published before the blueprint changes, so a failed write never leaves a declared
  // edge without its table.
  if (auto err = finish_plain(ctx, *out, msg::kCalendarLinkFlush)) return err;
  // Looked up again because the source was opened through a const blueprint and the edge needs a
  // specification that can be changed.
  NodeSpec* spec = find_node_spec(bp, link.from);
  TOVLEX_CHECK(spec != nullptr, "calendar link source spec disappeared between resolve and mutate");
  // A second link with the same source and edge name replaces the first declaration instead of
  // adding to it.
  spec->connections.junction_edges.insert_or_assign(
      edge_name,
      JunctionEdge::generated(output_path(ctx.outputs, key), source_fk, type, target_fk));
  return std::nullopt;
}

// ---- levels ----------------------------------------------------------------------------------

// The level key of one day key: the month "YYYY-MM" or the quarter "YYYY-Qn".
std::string level_key_of(std::string_view iso, bool month) {
  // For "2024-05-17" the month key is the first seven bytes, "2024-05"; the quarter key reads 5
  // from bytes 5 and 6 and becomes "2024-Q2". These keys must equal those run_calendar collected,
  // since the edges refer to the level rows by text.
  if (month) return std::string(iso.substr(0, std::min<std::size_t>(7, iso.size())));
  // A text too short for a month, or one without digits there, keeps month 1 and so falls into Q1.
  unsigned m = 1;
  if (iso.size() >= 7 && iso[5] >= '0' && iso[5] <= '9' && iso[6] >= '0' && iso[6] <= '9') {
    m = static_cast<unsigned>((iso[5] - '0') * 10 + (iso[6] - '0'));
    // Month 0 is raised to 1 because quarter_key subtracts 1 from an unsigned number.
    if (m == 0) m = 1;
  }
  return quarter_key(iso.substr(0, std::min<std::size_t>(4, iso.size())), m);
}

std::variant<JunctionEdge, std::string> write_hierarchy_table(
    Blueprint& bp, const std::string& root, std::vector<std::string> keys,
    const std::string& type, const Level& level, ComputeContext& ctx) {
  const bool month = level.name == "Month";
  // The level table is written from what merge_keys returns, not from this calendar's keys alone,
  // and the same list is recorded at the end. That lets several calendars of one build share a
  // level type.
  const std::vector<std::string> all = ctx.hierarchy.merge_keys(level.name, std::move(keys));
  // This key holds the level name alone, while the edge table's key below also holds the day type
  // and the edge name. Calendars of different day types thus meet in one level table but keep
  // separate edge tables.
  const OutputKey table_key{OutputKey::Kind::CalendarTable, {level.name}};
  std::string message;
  auto table = detail::open_output(ctx, root, table_key, "calendar", message);
  if (!table) return message;
  if (auto err = table->csv().record(std::vector<std::string>{level.key_column}))
    return fmt::format(msg::kCalendarWriteHierHeader, *err);
  for (const std::string& k : all) {
    table->csv().field(k);
    if (auto err = table->csv().end_record()) return fmt::format(msg::kCalendarWriteHierRow, *err);
  }
  if (auto err = detail::publish_output(ctx, *table)) return std::move(*err);

  const OutputKey edge_key{OutputKey::Kind::CalendarHierarchy, {type, level.name, level.edge}};
  auto edges = open_plain(ctx, root, edge_key, "calendar", message);
  if (!edges) return message;
  CsvWriter& csv = edges->csv();
  if (auto err = csv.record(std::vector<std::string>{"iso", level.key_column}))
    return fmt::format(msg::kCalendarWriteHierJunctionHeader, *err);
  // The days are read back from the published day table rather than held in memory, so
  // run_calendar must have finished that table before it calls this function.
  const std::string day_path = blueprint::join_path(
      root, output_path(ctx.outputs, OutputKey{OutputKey::Kind::CalendarTable, {type}}));
  std::string error;
  auto days = SourceCsv::open(day_path, error);
  if (!days) return fmt::format(msg::kCalendarReopenDateCsv, error);
  if (auto err = days->read_header()) return fmt::format(msg::kCalendarRereadHeader, *err);
  const auto iso_at = iso_position(days->header());
  if (!iso_at) return std::string(msg::kCalendarDateCsvMissingIso);
  std::vector<std::string> fields;
  for (;;) {
    const SourceCsv::Status status = days->next(fields);
    if (status == SourceCsv::Status::End) break;
    if (status == SourceCsv::Status::Failed)
      return fmt::format(msg::kCalendarRereadRow, days->error());
    // One edge row per day, such as "2024-05-17" with "2024-Q2".
    csv.field(fields[*iso_at]);
    csv.field(level_key_of(fields[*iso_at], month));
    if (auto err = csv.end_record()) return fmt::format(msg::kCalendarWriteHierJunctionRow, *err);
  }
  if (auto err = finish_plain(ctx, *edges, msg::kCalendarFlushHierJunction)) return std::move(*err);

  // Exactly the fields is_generated_level expects to find set, with the rest left at their
  // defaults.
  NodeSpec spec;
  spec.csv = output_path(ctx.outputs, table_key);
  spec.pk = level.key_column;
  spec.title = level.key_column;
  bp.nodes.insert_or_assign(level.name, std::move(spec));
  // Recorded after both tables are published. Without the record a later calendar asking for this
  // level would treat the type inserted above as an unrelated one.
  ctx.hierarchy.record(level.name, level.key_column, all);
  return JunctionEdge::generated(output_path(ctx.outputs, edge_key), "iso", level.name,
                                 level.key_column);
}

}  // namespace

// Works in phases: check the dates, levels and links, write the day and next-day tables, then the
// level tables, insert the day type, and write the links last. An empty result means success; a
// text is the error, and it ends the step at once.
StepResult run_calendar(const Calendar& op, Blueprint& bp, const std::string& input_root,
                        ComputeContext& ctx) {
  if (op.in_year_edge)
    return fmt::format(
        "calendar: 'in_year_edge' (requested '{0}') is not implemented \u2014 no :Year nodes and "
        "no '{0}' edges would be generated. Use 'in_month_edge' / 'in_quarter_edge', which are "
        "implemented, or group on the Date node's own 'year' property (MATCH (d:{1}) RETURN "
        "d.year).",
        *op.in_year_edge, op.type);
  auto start = parse_day(op.start);
  if (auto* reason = std::get_if<std::string>(&start))
    return fmt::format("calendar: invalid start '{}': {}", op.start, *reason);
  auto end = parse_day(op.end);
  if (auto* reason = std::get_if<std::string>(&end))
    return fmt::format("calendar: invalid end '{}': {}", op.end, *reason);
  // Both ends are included. Equal dates are allowed and give one day row and a next-day table with
  // only its header.
  const std::int64_t first = std::get<std::int64_t>(start), last = std::get<std::int64_t>(end);
  if (last < first)
    return fmt::format("calendar: start ({}) must be <= end ({})", op.start, op.end);

  // Collected once so that the collision checks and the table writing go through the same levels
  // in the same order, Month before Quarter.
  std::vector<Level> levels;
  if (op.in_month_edge) levels.push_back({"Month", "month_iso", *op.in_month_edge});
  if (op.in_quarter_edge) levels.push_back({"Quarter", "quarter_iso", *op.in_quarter_edge});
  for (const Level& level : levels) {
    // Both tables would otherwise share one output key, since day and level tables are keyed by
    // their type name.
    if (level.name == op.type)
      return fmt::format("calendar: date type '{}' collides with its requested hierarchy type",
                         op.type);
    // An existing type of this name is accepted only if the registry knows it and it still looks
    // as generated. Two calendars may thus share Month, while a declared Month stops the step
    // instead of being overwritten.
    const NodeSpec* existing = find_node_spec(bp, level.name);
    if (existing == nullptr) continue;
    const HierarchyRegistry::Level* recorded = ctx.hierarchy.find(level.name);
    const std::string csv =
        output_path(ctx.outputs, OutputKey{OutputKey::Kind::CalendarTable, {level.name}});
    if (recorded == nullptr || !is_generated_level(*existing, csv, recorded->key_column))
      return fmt::format("calendar: hierarchy type '{}' collides with an existing unrelated type",
                         level.name);
  }
  // All links are checked before the first output is opened, so a link naming a missing column
  // stops the step with nothing written.
  for (const CalendarLink& link : op.links)
    if (auto err = check_calendar_link(link, bp, input_root, op)) return err;

  // The day table, with the level keys of its days.
  const OutputKey day_key{OutputKey::Kind::CalendarTable, {op.type}};
  std::string message;
  auto days = open_plain(ctx, input_root, day_key, "calendar", message);
  if (!days) return message;
  std::vector<std::string> month_keys, quarter_keys;
  {
    CsvWriter& csv = days->csv();
    if (auto err = csv.record(std::vector<std::string>{"iso", "year", "month", "day", "quarter",
                                                       "weekday"}))
      return fmt::format(msg::kCalendarWriteDateHeader, *err);
    // Both buffers live outside the loop so that their storage is reused from day to day.
    std::string iso, cell;
    for (std::int64_t d = first; d <= last; ++d) {
      const CivilDate c = civil_from_days(d);
      const unsigned quarter = (c.month - 1) / 3 + 1;
      iso.clear();
      append_iso(iso, c);
      csv.field(iso);
      // The order must follow the header. These cells carry no padding: March is "3" here but "03"
      // inside the iso text.
      for (const std::int64_t n : {c.year, std::int64_t{c.month}, std::int64_t{c.day},
                                   std::int64_t{quarter}}) {
        cell.clear();
        fmt::format_to(std::back_inserter(cell), "{}", n);
        csv.field(cell);
      }
      // Monday is 0; day 0 (1970-01-01) was a Thursday.
      csv.field(kWeekdays[static_cast<std::size_t>(((d % 7) + 7 + 3) % 7)]);
      if (auto err = csv.end_record()) return fmt::format(msg::kCalendarWriteDateRow, *err);
      std::string month = iso.substr(0, 7);
      // Days come in ascending order, so equal keys are neighbours and comparing with the last one
      // removes all repeats. From 2024-01-30 to 2024-04-02 this leaves four months and, below, two
      // quarters.
      if (month_keys.empty() || month_keys.back() != month) month_keys.push_back(std::move(month));
      std::string q = quarter_key(std::string_view(iso).substr(0, 4), c.month);
      if (quarter_keys.empty() || quarter_keys.back() != q) quarter_keys.push_back(std::move(q));
    }
  }
  // Must come before the level tables and before links from the day type, which read this file
  // back.
  if (auto err = finish_plain(ctx, *days, msg::kCalendarFlushDate)) return err;

  const OutputKey next_key{OutputKey::Kind::CalendarNext, {op.type, op.next_edge}};
  auto next = open_plain(ctx, input_root, next_key, "calendar", message);
  if (!next) return message;
  {
    CsvWriter& csv = next->csv();
    if (auto err = csv.record(std::vector<std::string>{"iso", "next_iso"}))
      return fmt::format(msg::kCalendarWriteNextHeader, *err);
    // Each date is formatted once: `b` becomes the next row's `a` through the swap. For 2024-02-28
    // to 2024-03-01 the rows are 28 to 29 February and 29 February to 1 March, one fewer than the
    // days.
    std::string a = iso_of(first), b;
    for (std::int64_t d = first; d < last; ++d) {
      b = iso_of(d + 1);
      csv.field(a);
      csv.field(b);
      if (auto err = csv.end_record()) return fmt::format(msg::kCalendarWriteNextRow, *err);
      a.swap(b);
    }
  }
  if (auto err = finish_plain(ctx, *next, msg::kCalendarFlushNext)) return err;

  NodeSpec day;
  day.csv = output_path(ctx.outputs, day_key);
  day.pk = "iso";
  day.title = "iso";
  for (const char* column : {"year", "month", "day", "quarter"})
    day.properties.insert_or_assign(column, "int");
  day.properties.insert_or_assign("weekday", "string");
  day.connections.junction_edges.insert_or_assign(
      op.next_edge,
      JunctionEdge::generated(output_path(ctx.outputs, next_key), "iso", op.type, "next_iso"));
  // The day's specification is completed here, outside the blueprint, so a failing level table
  // returns before the day type is inserted.
  for (const Level& level : levels) {
    auto edge = write_hierarchy_table(bp, input_root,
                                      level.name == "Month" ? month_keys : quarter_keys, op.type,
                                      level, ctx);
    if (auto* m = std::get_if<std::string>(&edge)) return std::move(*m);
    day.connections.junction_edges.insert_or_assign(level.edge,
                                                    std::move(std::get<JunctionEdge>(edge)));
  }
  // Replaces a type already declared under this name as a whole. It has to precede the links,
  // because a link from the day type adds its edge to this entry and a later assignment would
  // erase it.
  bp.nodes.insert_or_assign(op.type, std::move(day));
  for (const CalendarLink& link : op.links)
    if (auto err = write_calendar_link(link, bp, input_root, op.type, ctx)) return err;
  return std::nullopt;
}

}  // namespace tovlex::compute

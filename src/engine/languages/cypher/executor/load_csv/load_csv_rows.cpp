/*
 * Turns the records of a CSV file into binding rows, and tests the clauses after LOAD CSV to learn
 * how much of each record they need and whether they can run in batches. load_csv_open_reader
 * builds the CsvRowReader that the reading functions share; it carries the header, the column
 * order, the record count and a scratch buffer, so each call goes on where the last one stopped.
 * load_csv_keys_read supplies the sorted key list for load_csv_keep_only_keys, which narrows only
 * the rows read after it. The clause tests look at the syntax tree alone and read no data. Bad
 * input is refused by throwing a cypher execution error.
 */
#include "engine/languages/cypher/executor/load_csv/load_csv_rows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/planner/clause_expression_walk.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

// Being noreturn, this lets callers end a switch case or a branch with it and need no return or
// break afterwards.
[[noreturn]] void refuse_csv(std::string text) {
  throw EngineError::cypher_execution(std::move(text));
}

// Cells are not typed: the field 42 becomes the string "42", and a query has to convert it. Only
// the text arrives here, so an empty field gives null however it was written in the file.
Value load_csv_cell(const std::string& field) {
  return field.empty() ? Value::null() : Value::string(field);
}

bool load_csv_items_aggregate(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    if (executor::expression_contains_aggregate(item.expression)) return true;
  }
  return false;
}

// A window function ranks or numbers the rows of the whole result, so each batch on its own
// would restart the count.
bool load_csv_items_window(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    if (item.expression.is<Expression::WindowFunction>()) return true;
  }
  return false;
}

// Every kind from the first fused one on is an optimizer's fusion of several clauses.
std::size_t load_csv_first_fused_index() {
  // Builds a value of the first fused alternative just to ask its position in the variant, once
  // per process. The test in load_csv_stream_blocker therefore depends on the declaration order of
  // Clause::Kind: an alternative placed after this one counts as fused.
  static const std::size_t index =
      Clause::Kind(std::in_place_type<Clause::FusedOptionalMatchAggregate>).index();
  return index;
}

// Collects the keys read from a LOAD CSV variable, and gives up (whole) at any other use of it.
class LoadCsvKeyWalk : public ClauseExpressionWalk<LoadCsvKeyWalk, true> {
 public:
  using Base = ClauseExpressionWalk<LoadCsvKeyWalk, true>;
  explicit LoadCsvKeyWalk(const std::string& variable) : variable_(variable) {}

  // Once true it stays true and the collected keys no longer matter, because load_csv_keys_read
  // then answers with nothing.
  bool whole = false;
  std::vector<std::string> keys;

  bool stopped() const { return whole; }

  void expr(const Expression& e) {
    if (whole) return;
    // The bare variable, as in `RETURN row` or `keys(row)`, hands on the whole record, so no
    // column may be dropped.
    if (const auto* v = e.as<Expression::Variable>()) {
      if (v->name == variable_) whole = true;
      return;
    }
    // `row.name` adds "name". Repeats are fine here, since load_csv_keys_read removes them after
    // the walk.
    if (const auto* p = e.as<Expression::PropertyAccess>()) {
      if (p->variable == variable_) keys.push_back(p->property);
      return;
    }
    if (const auto* m = e.as<Expression::MapProjection>(); m && m->variable == variable_) {
      whole = true;
      return;
    }
    // Must come before the Star test below, which would otherwise take the star in count(*) for a
    // use of every variable. The match is on the single star argument, not on the function's name.
    if (const auto* f = e.as<Expression::FunctionCall>();
        f && f->args.size() == 1 && f->args.front().is<Expression::Star>()) {
      return;  // count(*)
    }
    // A star outside such a call, as in `RETURN *`, passes on each variable in scope, the record
    // included.
    if (e.is<Expression::Star>()) {
      whole = true;
      return;
    }
    // Other kinds of expression are searched through their children, so the read inside
    // `toInteger(row.age)` is found as well.
    expression_children(e);
  }

  // Pattern properties can name the variable without an Expression node: `{id: row.id}` may be
  // held as EqualsNodeProp and `{id: row}` as EqualsVar. Both are checked here by name, and the
  // other kinds go to the base walk.
  void property_matcher(const PropertyMatcher& m) {
    if (const auto* v = std::get_if<PropertyMatcher::EqualsVar>(&m.kind)) {
      if (v->name == variable_) whole = true;
    } else if (const auto* p = std::get_if<PropertyMatcher::EqualsNodeProp>(&m.kind)) {
      if (p->var == variable_) keys.push_back(p->prop);
    } else {
      Base::property_matcher(m);
    }
  }

  void clause(const Clause& c) {
    if (whole) return;
    // Works as an allow list: a clause kind not named here counts as a use of the whole record. A
    // new kind thus costs only the pruning until it is added, whereas treating it as known without
    // walking its expressions could drop a column the query reads.
    const bool known = std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          // A SET that writes to the record variable itself needs the full map, so it ends the
          // search. A SET on some other variable is walked as usual for the keys its values read.
          if constexpr (std::is_same_v<K, Clause::Set>) {
            return !set_targets_variable(k.clause.items);
          } else if constexpr (std::is_same_v<K, Clause::Merge>) {
            return !(k.clause.on_create && set_targets_variable(*k.clause.on_create)) &&
                   !(k.clause.on_match && set_targets_variable(*k.clause.on_match));
          } else {
            return std::is_same_v<K, Clause::Match> || std::is_same_v<K, Clause::OptionalMatch> ||
                   std::is_same_v<K, Clause::Where> || std::is_same_v<K, Clause::Filter> ||
                   std::is_same_v<K, Clause::Return> || std::is_same_v<K, Clause::With> ||
                   std::is_same_v<K, Clause::OrderBy> || std::is_same_v<K, Clause::Skip> ||
                   std::is_same_v<K, Clause::Limit> || std::is_same_v<K, Clause::Unwind> ||
                   std::is_same_v<K, Clause::Create> || std::is_same_v<K, Clause::Delete>;
          }
        },
        c.kind);
    if (!known) {
      whole = true;
      return;
    }
    Base::clause(c);
  }

 private:
  bool set_targets_variable(const std::vector<SetItem>& items) const {
    for (const SetItem& item : items) {
      // The generic lambda requires each SetItem alternative to have a `variable` member; one
      // without it fails to compile here.
      const bool hit = std::visit([&](const auto& k) { return k.variable == variable_; }, item.kind);
      if (hit) return true;
    }
    return false;
  }

  // Held by reference, so the string given to the constructor must outlive the walk.
  const std::string& variable_;
};

}  // namespace

// An empty list and no list mean different things: empty says that no column is read, so the maps
// can be built without entries, while nullopt says that every column must stay.
std::optional<std::vector<std::string>> load_csv_keys_read(std::span<const Clause> clauses,
                                                           const std::string& variable) {
  LoadCsvKeyWalk walk(variable);
  for (const Clause& c : clauses) {
    walk.clause(c);
    if (walk.whole) return std::nullopt;
  }
  // Sorted because load_csv_keep_only_keys looks names up by binary search. unique drops only
  // neighbouring repeats, so it needs the sort as well: id, age, id becomes age, id.
  std::sort(walk.keys.begin(), walk.keys.end());
  walk.keys.erase(std::unique(walk.keys.begin(), walk.keys.end()), walk.keys.end());
  // The explicit move is needed because a member of a local object is not moved by itself on
  // return.
  return std::move(walk.keys);
}

// `keys` must be in ascending order. Filtering header_order keeps its name order: with the header
// b,a,c it is 1,0,2, and the keys a and c leave 1,2. The headers themselves stay complete, because
// field positions and the check for overlong records still refer to them.
void load_csv_keep_only_keys(CsvRowReader& reader, const std::vector<std::string>& keys) {
  if (!reader.headers) return;
  const std::vector<std::string>& names = *reader.headers;
  std::vector<std::size_t> kept;
  for (std::size_t i : reader.header_order) {
    if (std::binary_search(keys.begin(), keys.end(), names[i])) kept.push_back(i);
  }
  reader.header_order = std::move(kept);
}

namespace {

// With headers, a record holding a present field past the header's last name has no key for it:
// refused with its row, as the shell's import refuses it. (Empty fields past it, as trailing
// delimiters leave, hold nothing.)
void refuse_record_past_header(const CsvRowReader& reader, const std::vector<std::string>& fields) {
  // Expects the current record to be counted already, so `records` is its row number. With three
  // header names, a record of five fields passes if the fields at positions 3 and 4 are empty, and
  // is refused if either holds text.
  if (!reader.headers || fields.size() <= reader.headers->size()) return;
  for (std::size_t i = reader.headers->size(); i < fields.size(); ++i) {
    if (fields[i].empty()) continue;
    refuse_csv(fmt::format("LOAD CSV failed reading {} at row {}: found record with {} fields, but "
                           "the header has {} — quote a field that holds the field terminator, or "
                           "name the extra column in the header",
                           reader.path, reader.records, fields.size(), reader.headers->size()));
  }
}

// A read that failed: its row, and for a field that is not UTF-8 its column by the header's
// name (the graph keeps only UTF-8 text, so nothing of the statement is written).
[[noreturn]] void refuse_failed_read(const CsvRowReader& reader) {
  const auto& bad = reader.reader.bad_text();
  if (bad) {
    std::string column;
    if (reader.headers && bad->field < reader.headers->size())
      column = fmt::format(" (column '{}')", (*reader.headers)[bad->field]);
    // The failed record was never counted, hence `records + 1`. The field position counts from
    // zero and is shown from one: position 2 appears as field 3. The column name is left out when
    // there is no header or the field lies past it.
    refuse_csv(fmt::format("LOAD CSV failed reading {} at row {}: field {}{} is not valid UTF-8 "
                           "({}); save the file as UTF-8 and load it again",
                           reader.path, reader.records + 1, bad->field + 1, column, bad->what));
  }
  refuse_csv(fmt::format("LOAD CSV failed reading {} at row {}: {}", reader.path,
                         reader.records + 1, reader.reader.error()));
}

}  // namespace

// Takes over the descriptor when the source already has one, and otherwise opens the path itself.
// On return the header record, if asked for, has been consumed but not counted, so the first data
// record is row 1.
CsvRowReader load_csv_open_reader(const LoadCsvClause& clause, LoadCsvSource source) {
  const std::string& path = source.path();
  // Releasing leaves -1 in the source, so its destructor will not close a descriptor that the
  // reader now uses. `path` still refers into the source, which lives until this function returns.
  int fd = source.release_fd();
  if (fd < 0) {
    if (path.find('\0') != std::string::npos)
      refuse_csv(fmt::format("LOAD CSV cannot open {}: the path contains a NUL byte", path));
    // Non-blocking, so that a FIFO or a device never holds the statement (and its timeout)
    // up; anything but a regular file is refused.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) refuse_csv(fmt::format("LOAD CSV cannot open {}: {}", path, std::strerror(errno)));
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file that will be read,
    // not whatever the path names a moment later. The plain int has no guard, so it is closed by
    // hand before the throw.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      refuse_csv(fmt::format("LOAD CSV cannot open {}: not a regular file", path));
    }
    // O_NONBLOCK was wanted only for the open; the reader gets a descriptor with ordinary blocking
    // reads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  const char delimiter = static_cast<char>(clause.field_terminator.value_or(','));
  CsvRowReader out{CsvRecordReader(fd, delimiter), std::nullopt, {}, clause.variable, path, 0, {}};
  if (clause.with_headers) {
    std::vector<std::string> names;
    switch (out.reader.next(names)) {
      case CsvRecordReader::Status::Record: {
        // Builds header_order by sorting positions rather than names, since records are still
        // indexed by position. For the names b, a, empty, empty the stable sort gives 2,3,1,0; the
        // two empty names then collapse onto the later position, leaving 3,1,0.
        std::vector<std::size_t> order(names.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
        // A name given twice would keep one of its columns and drop the other's cells: the
        // header is refused, as the shell's import refuses it. (Of equal empty names, which
        // trailing delimiters make, the last position is kept.)
        std::vector<std::size_t> distinct;
        for (std::size_t i : order) {
          if (!distinct.empty() && names[distinct.back()] == names[i]) {
            if (!names[i].empty())
              refuse_csv(fmt::format("LOAD CSV header of {}: column '{}' appears more than once "
                                     "in the CSV header — rename one of them",
                                     path, names[i]));
            distinct.back() = i;
          } else {
            distinct.push_back(i);
          }
        }
        out.header_order = std::move(distinct);
        // The names may be moved only now, because the sort and the duplicate check read them.
        out.headers = std::move(names);
        break;
      }
      // Without headers an empty file simply yields no rows; with them there is no record to take
      // names from, so it is refused.
      case CsvRecordReader::Status::End:
        refuse_csv(fmt::format("LOAD CSV WITH HEADERS was given an empty file: {}", path));
      case CsvRecordReader::Status::Failed:
        refuse_csv(fmt::format("LOAD CSV header read failed on {}: {}", path, out.reader.error()));
    }
  }
  return out;
}

// Each call continues from the reader's current position. A bad record throws, and the rows
// gathered so far in this call are lost with it.
std::vector<ResultRow> load_csv_read_rows(CsvRowReader& reader, std::uint64_t max_rows) {
  std::vector<ResultRow> rows;
  // The reservation is capped at one batch: a request for 1,000,001 rows reserves 1,000 and grows
  // only if the file really has more.
  rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_rows, kLoadCsvBatchRows)));
  // The same vector receives every record, so its contents last only until the next read; cells
  // are built from it before then.
  std::vector<std::string>& fields = reader.scratch;
  while (rows.size() < max_rows) {
    const CsvRecordReader::Status status = reader.reader.next(fields);
    if (status == CsvRecordReader::Status::End) break;
    if (status == CsvRecordReader::Status::Failed) refuse_failed_read(reader);
    // Counted before the header check, because that check reports `records` as the row number.
    reader.records += 1;
    refuse_record_past_header(reader, fields);
    Value value;
    if (reader.headers) {
      const std::vector<std::string>& names = *reader.headers;
      std::vector<PropEntry> entries;
      entries.reserve(reader.header_order.size());
      // Following header_order adds the entries in name order. A record shorter than the header
      // gets null for its missing columns, so all maps from one reader carry the same keys.
      for (std::size_t i : reader.header_order) {
        entries.push_back(
            PropEntry{names[i], i < fields.size() ? load_csv_cell(fields[i]) : Value::null()});
      }
      value = Value::map(PropMap::from_entries(std::move(entries)));
    } else {
      // Without headers nothing evens out the lengths, so records with different field counts give
      // lists of different sizes.
      std::vector<Value> cells;
      cells.reserve(fields.size());
      for (const std::string& f : fields) cells.push_back(load_csv_cell(f));
      value = Value::list(std::move(cells));
    }
    ResultRow row;
    row.bind_value(reader.variable, std::move(value));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Makes the same checks per record as load_csv_read_rows but builds no values. The loop runs while
// counted <= limit, so with a limit of 2 and five records it stops at 3, and a result above the
// limit tells the caller that the file is too large.
std::uint64_t load_csv_count_rows(CsvRowReader& reader, std::uint64_t limit) {
  std::vector<std::string>& fields = reader.scratch;
  std::uint64_t counted = 0;
  while (counted <= limit) {
    const CsvRecordReader::Status status = reader.reader.next(fields);
    if (status == CsvRecordReader::Status::End) break;
    if (status == CsvRecordReader::Status::Failed) refuse_failed_read(reader);
    reader.records += 1;
    refuse_record_past_header(reader, fields);
    counted += 1;
  }
  return counted;
}

// Several items are accepted, as in `RETURN count(*), count(*) AS n`, since each equals the record
// count. A following ORDER BY, SKIP or LIMIT is a clause of its own and fails the size test.
bool load_csv_returns_only_count_star(std::span<const Clause> clauses) {
  if (clauses.size() != 1) return false;
  const auto* ret = clauses.front().as<Clause::Return>();
  // An empty item list must be turned away here, because the loop below would find nothing wrong
  // with it.
  if (ret == nullptr || ret->clause.distinct || ret->clause.having || ret->clause.items.empty())
    return false;
  for (const ReturnItem& item : ret->clause.items) {
    const auto* call = item.expression.as<Expression::FunctionCall>();
    if (call == nullptr || call->distinct || !ascii_iequals(call->name, "count") ||
        call->args.size() != 1 || !call->args.front().is<Expression::Star>())
      return false;
  }
  return true;
}

// Gives the reason of the first blocking clause. MATCH then CREATE has none and can stream; CREATE
// then `RETURN count(*)` is blocked by the RETURN, since each batch would produce a count of its
// own. The reasons are phrased to follow "because" in load_csv_too_large_message, so they carry no
// full stop.
std::optional<std::string> load_csv_stream_blocker(std::span<const Clause> clauses) {
  for (const Clause& clause : clauses) {
    std::optional<std::string> reason = std::visit(
        [&](const auto& c) -> std::optional<std::string> {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Clause::Return>) {
            if (c.clause.distinct) return "RETURN DISTINCT dedupes across the whole result";
            if (c.clause.having) return "HAVING filters post-aggregation";
            if (load_csv_items_aggregate(c.clause.items)) return "RETURN aggregates over the whole result";
            if (load_csv_items_window(c.clause.items))
              return "RETURN computes window functions over the whole result";
            return std::nullopt;
          } else if constexpr (std::is_same_v<C, Clause::With>) {
            if (c.clause.distinct) return "WITH DISTINCT dedupes across the whole result";
            if (load_csv_items_aggregate(c.clause.items)) return "WITH aggregates over the whole result";
            if (load_csv_items_window(c.clause.items))
              return "WITH computes window functions over the whole result";
            return std::nullopt;
          } else if constexpr (std::is_same_v<C, Clause::OrderBy>) {
            return "ORDER BY sorts the whole result";
          } else if constexpr (std::is_same_v<C, Clause::Skip>) {
            // Run per batch, SKIP 5 would drop five rows from every 1,000 instead of five in all;
            // LIMIT has the same problem.
            return "SKIP counts across the whole result";
          } else if constexpr (std::is_same_v<C, Clause::Limit>) {
            return "LIMIT counts across the whole result";
          } else if constexpr (std::is_same_v<C, Clause::LoadCsv>) {
            return "LOAD CSV cannot appear twice";
          } else if constexpr (std::is_same_v<C, Clause::Union>) {
            return "UNION combines whole result sets";
          } else if constexpr (std::is_same_v<C, Clause::Call>) {
            const std::string& name = c.clause.procedure_name;
            if (ascii_iequals(name, "cluster") || ascii_iequals(name, "tovlex.cluster"))
              return "cluster() consumes the whole incoming row cohort";
            // Other procedures do not block streaming.
            return std::nullopt;
          } else if constexpr (std::is_same_v<C, Clause::Schema>) {
            return "schema DDL is a standalone statement";
          } else if constexpr (std::is_same_v<C, Clause::CallSubquery>) {
            return "a CALL { } subquery crosses the LOAD CSV batch boundary";
          } else {
            return std::nullopt;
          }
        },
        clause.kind);
    if (reason) return reason;
    // Reached only when the visit gave no reason. Fused kinds have no branch of their own above,
    // so this refuses them as a group.
    if (clause.kind.index() >= load_csv_first_fused_index()) {
      return fmt::format("{} is not batchable", executor::clause_operator_label(clause));
    }
  }
  return std::nullopt;
}

std::string load_csv_too_large_message(const std::string& blocker, const std::string& path) {
  return fmt::format(
      "LOAD CSV cannot stream this query because {}, so every row must be held in memory at "
      "once — and {} has more than {} rows. Restructure the query so the clauses after LOAD CSV "
      "act on one row at a time (CREATE / MERGE / SET / DELETE ingest streams at any file size), "
      "or aggregate the file outside the query.",
      blocker, path, kLoadCsvInMemoryRows);
}

// Null gets its own message because a parameter that was not set is a likely cause; other kinds
// are reported by type name.
std::string load_csv_source_text(const Value& source) {
  if (source.is_null()) refuse_csv("LOAD CSV FROM evaluated to null — check the parameter you passed");
  if (!source.is_string()) {
    refuse_csv(fmt::format("LOAD CSV FROM expects a string path or file:// URL, got {}",
                           source.type_name()));
  }
  return std::string(source.as_str());
}

// Lines are matched by index alone, so every batch must come from the same plan. The first batch
// fills an empty total; after that 1,000 rows out plus a batch of 250 makes 1,250, and fields
// other than the three sums keep the first batch's values.
void merge_profile_rows(std::vector<ProfileRow>& total, std::vector<ProfileRow> batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i < total.size()) {
      total[i].rows_in += batch[i].rows_in;
      total[i].rows_out += batch[i].rows_out;
      total[i].elapsed_us += batch[i].elapsed_us;
    } else {
      total.push_back(std::move(batch[i]));
    }
  }
}

}  // namespace tovlex::cypher

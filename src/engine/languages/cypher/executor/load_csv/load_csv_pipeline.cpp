#include "engine/languages/cypher/executor/load_csv/load_csv_pipeline.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/load_csv/load_csv_rows.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/write/write_driver.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

constexpr std::string_view kLoadCsvAccumulatedLabel = "LOAD CSV accumulated result";

const LoadCsvClause& load_csv_leading_clause(std::span<const Clause> clauses) {
  const auto* csv = clauses.front().as<Clause::LoadCsv>();
  if (csv == nullptr) throw InternalError("load_csv_leading_clause", "LOAD CSV driver called on a plan without LOAD CSV");
  return csv->clause;
}

std::uint64_t load_csv_batch_size(const std::optional<std::string>& blocker) {
  return blocker ? kLoadCsvInMemoryRows + 1 : kLoadCsvBatchRows;
}

void load_csv_check_size(const std::optional<std::string>& blocker, std::size_t rows,
                         const CsvRowReader& reader) {
  if (blocker && rows > kLoadCsvInMemoryRows)
    throw EngineError::cypher_execution(load_csv_too_large_message(*blocker, reader.path));
}

// Later batches append their rows to the first one's.
void load_csv_accumulate(std::optional<RowSet>& total, RowSet batch) {
  if (!total) {
    total = std::move(batch);
    return;
  }
  for (ResultRow& row : batch.rows) total->rows.push_back(std::move(row));
  if (total->columns.empty()) total->columns = std::move(batch.columns);
}

// `RETURN count(*)` over the file: the records are counted, not turned into rows, so memory
// stays flat. The result's shape (column names, the one row) comes from running the RETURN over
// no rows; its counts are then the number of records. Nothing when the shape is not the plain
// one row of counts the RETURN gives over no rows.
std::optional<RowSet> load_csv_count_star(CypherExecutor& exec, const CypherQuery& sub,
                                          const NameSet& scope, CsvRowReader& reader,
                                          const std::optional<std::string>& blocker) {
  pipeline::PipelineOptions shape_options;
  shape_options.mode = pipeline::SubqueryMode::None;
  shape_options.in_scope = scope;
  RowSet shape = pipeline::clause_pipeline(exec, sub, RowSet{}, shape_options);
  if (shape.rows.size() != 1 || shape.lazy_items) return std::nullopt;
  ResultRow& row = shape.rows.front();
  const auto& items = sub.clauses.front().as<Clause::Return>()->clause.items;
  if (row.projected.size() != items.size() || !row.nodes.empty() || !row.edges.empty() ||
      !row.paths.empty())
    return std::nullopt;
  const std::uint64_t records = load_csv_count_rows(reader, kLoadCsvInMemoryRows);
  load_csv_check_size(blocker, records, reader);
  for (NamedBinding<Value>& binding : row.projected)
    binding.value = Value::int64(static_cast<std::int64_t>(records));
  return shape;
}

// After the first full batch of an import that creates nodes, the node slots for the rest of
// the file are made room for at once, estimated from the bytes the batch took: growing them a
// million nodes at a time would move every node record several times over.
void reserve_for_import(DirGraph& graph, const CsvRowReader& reader, std::uint64_t rows,
                        std::uint64_t created) {
  const std::optional<std::uint64_t> size = reader.reader.file_size();
  const std::uint64_t taken = reader.reader.bytes_taken();
  if (!size || rows == 0 || created == 0 || taken == 0 || *size <= taken) return;
  // The first rows are often the shortest (small numbers): the estimate errs towards more rows.
  const double rows_left = static_cast<double>(*size - taken) * static_cast<double>(rows) /
                           static_cast<double>(taken);
  const double nodes = rows_left * static_cast<double>(created) / static_cast<double>(rows);
  if (nodes < 1.0 || nodes > 1e9) return;
  graph.backend.reserve(static_cast<std::size_t>(nodes), 0);
}

}  // namespace

namespace pipeline {

RowSet run_load_csv_pipeline(CypherExecutor& exec, const CypherQuery& query,
                             const PipelineOptions& options) {
  const LoadCsvClause& csv = load_csv_leading_clause(query.clauses);
  const ResultRow no_row;
  const Value source =
      exec.evaluate_expression(csv.source, options.seed_row ? *options.seed_row : no_row);

  CypherQuery sub;
  sub.clauses.assign(query.clauses.begin() + 1, query.clauses.end());
  sub.explain = false;
  sub.profile = query.profile;
  sub.output_format = query.output_format;
  const std::optional<std::string> blocker = load_csv_stream_blocker(sub.clauses);

  NameSet scope = options.in_scope;
  scope.insert(csv.variable);

  CsvRowReader reader =
      load_csv_open_reader(csv, load_csv_open_source(load_csv_source_text(source), exec.load_csv));
  // The time the open took counts against the statement's limit.
  check_scan_deadline(exec.deadline, 0);
  if (csv.with_headers) {
    if (auto keys = load_csv_keys_read(sub.clauses, csv.variable))
      load_csv_keep_only_keys(reader, *keys);
  }
  if (!query.profile && !options.seed_row && load_csv_returns_only_count_star(sub.clauses)) {
    if (std::optional<RowSet> counted = load_csv_count_star(exec, sub, scope, reader, blocker))
      return std::move(*counted);
  }
  const std::uint64_t batch_size = load_csv_batch_size(blocker);
  static const WorkBudget kNoBudget;
  const WorkBudget& budget = exec.budget ? *exec.budget : kNoBudget;

  std::optional<RowSet> total;
  std::vector<ProfileRow> total_profile;
  for (;;) {
    std::vector<ResultRow> rows = load_csv_read_rows(reader, batch_size);
    const std::size_t read = rows.size();
    if (read == 0) break;
    load_csv_check_size(blocker, read, reader);
    if (options.seed_row) bind_imports_into_rows(rows, *options.seed_row, options.imports);

    RowSet batch;
    batch.rows = std::move(rows);
    std::vector<ProfileRow> batch_profile;
    PipelineOptions batch_options;
    batch_options.profile = query.profile ? &batch_profile : nullptr;
    batch_options.seed_row = options.seed_row;
    batch_options.imports = options.imports;
    batch_options.mode = SubqueryMode::None;
    batch_options.in_scope = scope;
    RowSet out = clause_pipeline(exec, sub, std::move(batch), batch_options);
    merge_profile_rows(total_profile, std::move(batch_profile));
    charge_row_budget(budget, total ? total->rows.size() : 0, out.rows.size(),
                      kLoadCsvAccumulatedLabel);
    load_csv_accumulate(total, std::move(out));
    if (read < batch_size) break;
  }

  if (options.profile) {
    const std::uint64_t records = total_profile.empty() ? 0 : total_profile.front().rows_in;
    options.profile->push_back(
        ProfileRow{executor::clause_operator_label(query.clauses.front()), 0, records, 0});
    for (ProfileRow& row : total_profile) options.profile->push_back(std::move(row));
  }
  return total ? std::move(*total) : RowSet{};
}

}  // namespace pipeline

RowSet run_load_csv_batches(DirGraph& graph, std::span<const Clause> clauses, WriteContext& ctx,
                            MutationStats& stats, std::vector<ProfileRow>& profile,
                            const LoadCsvAccess& access, bool keep_rows) {
  const LoadCsvClause& csv = load_csv_leading_clause(clauses);
  Value source;
  {
    std::unique_ptr<CypherExecutor> exec =
        make_statement_executor(graph, ctx, /*with_deadline=*/true);
    source = exec->evaluate_expression(csv.source, ResultRow{});
  }
  const std::span<const Clause> rest = clauses.subspan(1);
  const std::optional<std::string> blocker = load_csv_stream_blocker(rest);
  CsvRowReader reader =
      load_csv_open_reader(csv, load_csv_open_source(load_csv_source_text(source), access));
  // The time the open took counts against the statement's limit.
  periodic_deadline_check(ctx.limits, 0);
  if (csv.with_headers) {
    if (auto keys = load_csv_keys_read(rest, csv.variable)) load_csv_keep_only_keys(reader, *keys);
  }
  const std::uint64_t batch_size = load_csv_batch_size(blocker);

  if (!ctx.budget) ctx.budget = std::make_shared<WorkBudget>();
  ctx.prior_clauses = clauses.first(1);
  std::optional<RowSet> total;
  std::uint64_t accumulated = 0;
  bool first_batch = true;
  for (;;) {
    std::vector<ResultRow> rows = load_csv_read_rows(reader, batch_size);
    const std::size_t read = rows.size();
    if (read == 0) break;
    load_csv_check_size(blocker, read, reader);

    RowSet batch;
    batch.rows = std::move(rows);
    std::vector<ProfileRow> batch_profile;
    const std::uint64_t created_before = stats.nodes_created;
    RowSet out = execute_mutation(graph, rest, std::move(batch), ctx, stats, batch_profile);
    if (first_batch && read == batch_size)
      reserve_for_import(graph, reader, read, stats.nodes_created - created_before);
    first_batch = false;
    merge_profile_rows(profile, std::move(batch_profile));
    charge_row_budget(*ctx.budget, accumulated, out.rows.size(), kLoadCsvAccumulatedLabel);
    accumulated += out.rows.size();
    // Rows nobody will read are counted, not kept: an import holds one batch at a time.
    if (!keep_rows) out.rows.clear();
    load_csv_accumulate(total, std::move(out));
    if (read < batch_size) break;
  }
  return total ? std::move(*total) : RowSet{};
}

}  // namespace tovlex::cypher

// The derive step: the source table copied row by row, with the `set` columns computed from
// each row's own values (replacing a source column of the same name in place, or appended),
// and the source type repointed at the copy with a declared type per computed column.
#include <fmt/format.h>

#include "engine/blueprint/compute/messages.h"
#include "engine/blueprint/compute/steps.h"
#include "engine/blueprint/expr/eval.h"

namespace tovlex::compute {

// The column plan of the output table. Rows have to be written in the order of `columns`: one
// field per entry of `replaced`, then one per entry of `appended`, or values end up under the
// wrong header.
struct DeriveHeader {
  std::vector<std::string> columns;
  // Per source column: the `set` entry that replaces it, or -1.
  std::vector<std::ptrdiff_t> replaced;
  // The `set` entries appended after the source columns, in `set` order.
  std::vector<std::size_t> appended;
};

// With source columns id, price, qty and set names price, total, `replaced` becomes -1, 0, -1,
// `appended` holds 1, and the columns are id, price, qty, total.
DeriveHeader derive_header(const std::vector<std::string>& source,
                           const std::vector<std::string>& set_names) {
  DeriveHeader h;
  h.columns = source;
  h.replaced.assign(source.size(), -1);
  for (std::size_t s = 0; s < set_names.size(); ++s) {
    bool in_source = false;
    for (std::size_t c = 0; c < source.size(); ++c) {
      // The scan goes on after a match, so when the source repeats a column name, each copy of it
      // is replaced.
      if (source[c] != set_names[s]) continue;
      h.replaced[c] = static_cast<std::ptrdiff_t>(s);
      in_source = true;
    }
    if (!in_source) {
      h.columns.push_back(set_names[s]);
      h.appended.push_back(s);
    }
  }
  return h;
}

StepResult run_derive(const blueprint::ComputeOp::Derive& op, Blueprint& bp,
                      const std::string& input_root, ComputeContext& ctx) {
  auto found = detail::find_source(
      bp, op.from, input_root, "source type '{}' not declared in blueprint",
      "source type '{}' has no csv: declared (compute on synthesised types is deferred)");
  if (auto* message = std::get_if<std::string>(&found)) return std::move(*message);
  const auto& [spec, source_path] = std::get<detail::Source>(found);
  // An empty path ends the step as a success, with no output written.
  if (source_path.empty()) return std::nullopt;

  // Every expression is parsed before the source is opened or an output staged, so a malformed one
  // fails early. `names`, `exprs`, `kinds` and `cells` share one index, the position in `set`.
  std::vector<std::string> names;
  std::vector<expr::Expr> exprs;
  for (const auto& [name, text] : op.set) {
    auto parsed = expr::parse(text);
    if (auto* message = std::get_if<std::string>(&parsed))
      return fmt::format("derive '{}': expression: {}", name, *message);
    names.push_back(name);
    exprs.push_back(std::move(std::get<expr::Expr>(parsed)));
  }

  std::string open_error;
  std::optional<SourceCsv> source = SourceCsv::open(source_path, open_error);
  if (!source) return fmt::format("derive: open {}: {}", source_path, open_error);
  if (auto err = source->read_header()) return fmt::format("derive: csv header: {}", *err);
  RowValues values(source->header(), *spec);

  const OutputKey key = OutputKey::derived(op.from);
  std::string message;
  std::optional<StagedCsvWriter> out = detail::open_output(ctx, input_root, key, "derive", message);
  if (!out) return message;

  const DeriveHeader header = derive_header(source->header(), names);
  if (auto err = out->csv().record(header.columns))
    return fmt::format(msg::kDeriveWriteHeader, *err);

  // A kind starts as Unset and is widened by the value of each row, so a column's type is settled
  // only after the last row; a table without rows leaves it Unset.
  std::vector<ColumnKind> kinds(exprs.size(), ColumnKind::Unset);
  std::vector<std::string> cells(exprs.size());
  std::vector<std::string> fields;
  auto lookup = [&](std::string_view name) { return values.lookup(name); };
  for (;;) {
    const SourceCsv::Status status = source->next(fields);
    if (status == SourceCsv::Status::End) break;
    // Returning from inside the loop destroys `out`, which drops the temporary file along with the
    // rows already written.
    if (status == SourceCsv::Status::Failed)
      return fmt::format(msg::kDeriveCsvRow, source->error());
    values.set_row(&fields);
    for (std::size_t s = 0; s < exprs.size(); ++s) {
      // The lookup reads the source row while results go to `cells`, so an expression that names a
      // replaced column still sees its source value, whatever the order of `set`.
      auto result = expr::eval(exprs[s], lookup);
      if (auto* err = std::get_if<expr::EvalError>(&result))
        return fmt::format(msg::kDeriveEval, names[s], err->display());
      const ExprValue& v = std::get<ExprValue>(result);
      kinds[s] = widen_column_kind(kinds[s], v);
      cells[s].clear();
      append_cell_value(cells[s], v);
    }
    CsvWriter& csv = out->csv();
    for (std::size_t c = 0; c < header.replaced.size(); ++c) {
      const std::ptrdiff_t s = header.replaced[c];
      csv.field(s >= 0 ? std::string_view(cells[static_cast<std::size_t>(s)])
                       : std::string_view(fields[c]));
    }
    for (const std::size_t s : header.appended) csv.field(cells[s]);
    if (auto err = csv.end_record()) return fmt::format(msg::kDeriveWriteRow, *err);
  }
  // The type is repointed only once the table is in place, so a failed publish does not leave it
  // naming a missing file.
  if (auto err = detail::publish_output(ctx, *out)) return err;

  NodeSpec& target = detail::spec_to_change(bp, op.from);
  target.csv = output_path(ctx.outputs, key);
  // A type already declared for a computed column is overwritten by the one its values gave.
  for (std::size_t s = 0; s < names.size(); ++s)
    target.properties.insert_or_assign(names[s], std::string(column_kind_keyword(kinds[s])));
  return std::nullopt;
}

}  // namespace tovlex::compute

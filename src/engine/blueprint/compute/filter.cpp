// The filter step: the rows of the source table for which `where` is true, copied as read,
// either as the source type's new table or, with `into`, as the table of a new top-level type
// that copies the source type's declaration.
#include <fmt/format.h>

#include "engine/blueprint/compute/messages.h"
#include "engine/blueprint/compute/steps.h"
#include "engine/blueprint/expr/eval.h"

namespace tovlex::compute {

// Kept rows stay in source order under the unchanged header. A row whose condition is not true is
// skipped, while a row on which the condition cannot be evaluated ends the whole step.
StepResult run_filter(const blueprint::ComputeOp::Filter& op, Blueprint& bp,
                      const std::string& input_root, ComputeContext& ctx) {
  auto found = detail::find_source(
      bp, op.from, input_root, "source type '{}' not declared in blueprint",
      "source type '{}' has no csv: declared (filter on synthesised types is deferred)");
  if (auto* message = std::get_if<std::string>(&found)) return std::move(*message);
  const auto& [spec, source_path] = std::get<detail::Source>(found);
  // With an empty path the step succeeds without a table, and with `into` it adds no type either.
  if (source_path.empty()) return std::nullopt;

  // Parsing comes first so that a malformed condition is reported before any file is opened or
  // staged.
  auto parsed = expr::parse(op.where);
  if (auto* message = std::get_if<std::string>(&parsed))
    return fmt::format("filter 'where' expression: {}", *message);
  const expr::Expr& where = std::get<expr::Expr>(parsed);

  std::string open_error;
  std::optional<SourceCsv> source = SourceCsv::open(source_path, open_error);
  if (!source) return fmt::format("filter: open {}: {}", source_path, open_error);
  if (auto err = source->read_header()) return fmt::format(msg::kFilterCsvHeader, *err);
  RowValues values(source->header(), *spec);

  // The choice between `into` and `from` has to match the one made when outputs were planned,
  // since output_path() fails its check on a key that was never allocated.
  const std::string& target_name = op.into ? *op.into : op.from;
  const OutputKey key = OutputKey::filtered(target_name);
  std::string message;
  std::optional<StagedCsvWriter> out = detail::open_output(ctx, input_root, key, "filter", message);
  if (!out) return message;
  if (auto err = out->csv().record(source->header()))
    return fmt::format(msg::kFilterWriteHeader, *err);

  std::vector<std::string> fields;
  // The lookup holds `values` by reference, so it answers from the row last given to set_row().
  auto lookup = [&](std::string_view name) { return values.lookup(name); };
  for (;;) {
    const SourceCsv::Status status = source->next(fields);
    if (status == SourceCsv::Status::End) break;
    if (status == SourceCsv::Status::Failed)
      return fmt::format(msg::kFilterCsvRow, source->error());
    values.set_row(&fields);
    auto result = expr::eval(where, lookup);
    if (auto* err = std::get_if<expr::EvalError>(&result))
      return fmt::format(msg::kFilterWhereEval, err->display());
    if (!expr::truth(std::get<ExprValue>(result))) continue;
    if (auto err = out->csv().record(fields)) return fmt::format(msg::kFilterWriteRow, *err);
  }
  // Publishing precedes the blueprint changes, so on failure neither the source type nor a new one
  // points at this table.
  if (auto err = detail::publish_output(ctx, *out)) return err;

  std::string allocated = output_path(ctx.outputs, key);
  NodeSpec& source_spec = detail::spec_to_change(bp, op.from);
  if (!op.into) {
    source_spec.csv = std::move(allocated);
    return std::nullopt;
  }
  // The copy is complete before `nodes` is modified, so `source_spec` is not needed once the
  // insertion starts.
  NodeSpec copy = source_spec.standalone_copy();
  copy.csv = std::move(allocated);
  // An existing top-level type of this name is replaced.
  bp.nodes.insert_or_assign(*op.into, std::move(copy));
  return std::nullopt;
}

}  // namespace tovlex::compute

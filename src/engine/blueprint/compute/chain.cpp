// The chain step: the rows of the source table grouped by their `group_by` texts, each group
// ordered by `order_by`, and one link written from every row to the next one of its group;
// the source type then declares a junction edge over that table from the type to itself, with
// the link's position in its sequence as the integer property "step_index".
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/blueprint/compute/messages.h"
#include "engine/blueprint/compute/steps.h"
#include "engine/blueprint/expr/compute_check.h"
#include "engine/blueprint/expr/eval.h"

namespace tovlex::compute {

namespace {

// What the chain needs from a source row: its key text, and the parsed value it is sorted by.
struct Member {
  std::string key;
  ExprValue order;
};

}  // namespace

// Holds the key and order value of every row that has a key until the source is read, since the
// next row of a group may stand anywhere in the file. The groups sit in a sorted map, so they are
// written in key order, not in order of appearance.
StepResult run_chain(const blueprint::ComputeOp::Chain& op, Blueprint& bp,
                     const std::string& input_root, ComputeContext& ctx) {
  const NodeSpec* spec = find_node_spec(bp, op.from);
  if (spec == nullptr) return fmt::format("chain: source type '{}' not declared", op.from);
  if (!spec->pk) return chain_without_pk_message(op.from);
  if (!spec->csv)
    return fmt::format(
        "chain: source type '{}' has no csv: declared (chain on synthesised types is deferred)",
        op.from);
  std::optional<std::string> source_path = existing_source_path(input_root, *spec->csv);
  // A source file that does not exist ends the step as a success, with no table written and no
  // edge declared.
  if (!source_path) return std::nullopt;
  const std::string pk = *spec->pk;

  std::string open_error;
  std::optional<SourceCsv> source = SourceCsv::open(*source_path, open_error);
  if (!source) return fmt::format(msg::kChainOpen, *source_path, open_error);
  if (auto err = source->read_header()) return fmt::format("chain: csv header: {}", *err);
  const std::vector<std::string>& header = source->header();

  const std::optional<std::size_t> key_at = name_eq(header, pk);
  if (!key_at) return fmt::format("chain: pk column '{}' not in csv headers", pk);
  const std::optional<std::size_t> order_at = name_eq(header, op.order_by);
  if (!order_at) return fmt::format("chain: order_by column '{}' not in csv headers", op.order_by);
  auto group_at = check_group_columns(op.group_by, header, true);
  if (auto* message = std::get_if<std::string>(&group_at)) return std::move(*message);
  const std::vector<std::size_t>& group_positions = std::get<std::vector<std::size_t>>(group_at);
  // The declared type of the order column decides how its cells are parsed, so that sorting
  // compares values and not raw cell text.
  const CellType order_type = cell_type(spec->properties.find(op.order_by));

  std::map<GroupKey, std::vector<Member>> groups;
  std::vector<std::string> fields;
  for (;;) {
    const SourceCsv::Status status = source->next(fields);
    if (status == SourceCsv::Status::End) break;
    if (status == SourceCsv::Status::Failed)
      return fmt::format(msg::kChainCsvRow, source->error());
    const std::string& key = fields[*key_at];
    // A row without a key cannot be an end of a link, so it is left out before grouping and takes
    // up no position.
    if (key.empty()) continue;
    Member m{key, parse_cell_value(fields[*order_at], order_type)};
    // Rows are appended in file order, which the stable sort later keeps for equal order values.
    groups[pick_fields(fields, group_positions)].push_back(std::move(m));
  }

  // The table is written only once the whole source was read, staged like every other
  // output so that a failure while writing leaves no partial table behind.
  const OutputKey out_key = OutputKey::chain(op.from, op.edge);
  const std::string allocated = output_path(ctx.outputs, out_key);
  const std::string final_path = blueprint::join_path(input_root, allocated);
  StagedCsvWriter::Failure failure;
  std::optional<StagedCsvWriter> out = StagedCsvWriter::open(
      final_path, "chain", ctx.published.contains(final_path), failure);
  if (!out) {
    using Stage = StagedCsvWriter::Failure::Stage;
    // This stage is reported only after a slash was found in the path, since a path without one
    // fails as NoParent. The `rfind` below therefore has a match.
    if (failure.stage == Stage::CreateDir) {
      const std::size_t slash = final_path.rfind('/');
      return fmt::format(msg::kChainCreate, final_path.substr(0, slash), failure.cause);
    }
    if (failure.stage == Stage::NoParent) return std::move(failure.message);
    return fmt::format(msg::kChainOpen, final_path, failure.cause);
  }

  const std::string prev = pk + "_prev";
  const std::string next = pk + "_next";
  CsvWriter& csv = out->csv();
  if (auto err = csv.record(std::vector<std::string_view>{prev, next, "step_index"}))
    return fmt::format(msg::kChainWriteHeader, *err);

  // The keys are views into the members' strings. The map must be filled after the sort, because
  // sorting moves those strings, and emptied before the next group.
  std::unordered_map<std::string_view, std::size_t> first_position;
  std::string step;
  for (auto& [_, members] : groups) {
    // A single row has no next one, so its group adds nothing to the table.
    if (members.size() < 2) continue;
    // Stability makes ties predictable: rows with equal order values stay in file order.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      return expr::value_order(a.order, b.order) < 0;
    });
    first_position.clear();
    // `try_emplace` keeps the first index of a repeated key. For the sequence A, B, A, C the map
    // holds A = 0, B = 1, C = 3, so the links are A to B with 0, B to A with 1, and A to C again
    // with 0.
    for (std::size_t i = 0; i < members.size(); ++i) first_position.try_emplace(members[i].key, i);
    for (std::size_t i = 1; i < members.size(); ++i) {
      step.clear();
      fmt::format_to(std::back_inserter(step), "{}", first_position[members[i - 1].key]);
      csv.field(members[i - 1].key);
      csv.field(members[i].key);
      csv.field(step);
      if (auto err = csv.end_record()) return fmt::format(msg::kChainWriteRow, *err);
    }
  }
  if (auto fail = out->finish()) return fmt::format(msg::kChainFlush, fail->cause);
  ctx.published.insert(final_path);

  // The edge is declared only after the table is published, under the same allocated path the rows
  // went to.
  blueprint::JunctionEdge edge =
      blueprint::JunctionEdge::generated(allocated, prev, op.from, next);
  // The property is entered both in the list and in the type map; the name must match the third
  // column of the header written above.
  edge.properties.push_back("step_index");
  edge.property_types.insert_or_assign("step_index", "int");
  detail::spec_to_change(bp, op.from).connections.junction_edges.insert_or_assign(op.edge,
                                                                                  std::move(edge));
  return std::nullopt;
}

}  // namespace tovlex::compute

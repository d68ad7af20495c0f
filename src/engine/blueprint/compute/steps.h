// The compute steps. Each reads the current `csv` of its source type, writes its output at the
// path allocated to it and then edits the blueprint so that later steps and the build read
// that output; it returns nothing or the one message that ends the build. A source file that
// does not exist is nothing to do. A failing step leaves the blueprint as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/blueprint/compute/csv_table.h"
#include "engine/blueprint/compute/paths.h"
#include "engine/blueprint/compute/rows.h"

namespace tovlex::compute {

using StepResult = std::optional<std::string>;

StepResult run_derive(const blueprint::ComputeOp::Derive& op, Blueprint& bp,
                      const std::string& input_root, ComputeContext& ctx);
StepResult run_filter(const blueprint::ComputeOp::Filter& op, Blueprint& bp,
                      const std::string& input_root, ComputeContext& ctx);
StepResult run_chain(const blueprint::ComputeOp::Chain& op, Blueprint& bp,
                     const std::string& input_root, ComputeContext& ctx);

StepResult run_calendar(const blueprint::ComputeOp::Calendar& op, Blueprint& bp,
                        const std::string& input_root, ComputeContext& ctx);
StepResult run_aggregate(const blueprint::ComputeOp::Aggregate& op, Blueprint& bp,
                         const std::string& input_root, ComputeContext& ctx);

// One step of any kind.
StepResult run_compute_op(const blueprint::ComputeOp& op, Blueprint& bp,
                          const std::string& input_root, ComputeContext& ctx);

namespace detail {
// The staged writer of a step's output at the allocated path of `key`, allowed to replace the
// file only when this run wrote it; or the writer's message.
std::optional<StagedCsvWriter> open_output(ComputeContext& ctx, const std::string& root,
                                                 const OutputKey& key, const std::string& label,
                                                 std::string& message);
// Publishes the output; nothing or the writer's message.
std::optional<std::string> publish_output(ComputeContext& ctx, StagedCsvWriter& writer);
// The start every step shares: the source specification of `from` and its existing table.
struct Source {
  const NodeSpec* spec = nullptr;
  std::string path;  // empty: the table does not exist, nothing to do
};
// The source, or the step's message: `not_declared` or `no_csv` (each with `from`).
std::variant<Source, std::string> find_source(Blueprint& bp, const std::string& from,
                                              const std::string& input_root,
                                              std::string_view not_declared,
                                              std::string_view no_csv);
// The source specification looked up again to be changed; its absence is a broken invariant.
NodeSpec& spec_to_change(Blueprint& bp, std::string_view type);
}  // namespace detail

}  // namespace tovlex::compute

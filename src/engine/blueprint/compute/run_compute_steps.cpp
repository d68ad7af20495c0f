// Running the compute steps of a blueprint, one after another in list order, before the build.
#include <fmt/format.h>

#include "engine/blueprint/build/stages.h"
#include "engine/blueprint/compute/steps.h"
#include "engine/util/error.h"

namespace tovlex::compute {

namespace detail {

// `key` must be in the allocation. `message` is set only when no writer is returned. The published
// set is searched by the exact joined path, so a second step on the same key finds the first one's
// entry.
std::optional<StagedCsvWriter> open_output(ComputeContext& ctx, const std::string& root,
                                           const OutputKey& key, const std::string& label,
                                           std::string& message) {
  const std::string final_path = blueprint::join_path(root, output_path(ctx.outputs, key));
  StagedCsvWriter::Failure failure;
  auto writer = StagedCsvWriter::open(final_path, label, ctx.published.contains(final_path),
                                      failure);
  if (!writer) message = std::move(failure.message);
  return writer;
}

// The path is copied before finish() and recorded only after it succeeds, so a failed publish
// gives no later step leave to replace whatever lies there.
std::optional<std::string> publish_output(ComputeContext& ctx, StagedCsvWriter& writer) {
  std::string final_path = writer.final_path();
  if (auto failure = writer.finish()) return std::move(failure->message);
  ctx.published.insert(std::move(final_path));
  return std::nullopt;
}

std::variant<Source, std::string> find_source(Blueprint& bp, const std::string& from,
                                              const std::string& input_root,
                                              std::string_view not_declared,
                                              std::string_view no_csv) {
  const NodeSpec* spec = find_node_spec(bp, from);
  // The patterns arrive as parameters, so fmt checks them only at run time; each should have at
  // most the one placeholder that `from` fills.
  if (spec == nullptr) return fmt::format(fmt::runtime(not_declared), from);
  if (!spec->csv) return fmt::format(fmt::runtime(no_csv), from);
  // A missing table is not an error here: it becomes an empty path, which the step must test
  // before reading. `spec` points into the blueprint, so it must not be used after an edit that
  // moves or removes that entry.
  return Source{spec, existing_source_path(input_root, *spec->csv).value_or("")};
}

// Call this only for a type that find_source has already found, since a missing one fails the
// check instead of returning a message.
NodeSpec& spec_to_change(Blueprint& bp, std::string_view type) {
  NodeSpec* spec = find_node_spec(bp, type);
  TOVLEX_CHECK(spec != nullptr, "source spec disappeared between resolve and mutate");
  return *spec;
}

}  // namespace detail

StepResult run_compute_op(const blueprint::ComputeOp& op, Blueprint& bp,
                          const std::string& input_root, ComputeContext& ctx) {
  // One overload per kind of step and no catch-all, so a new kind in the variant does not compile
  // until it is handled here.
  struct Visitor {
    Blueprint& bp;
    const std::string& root;
    ComputeContext& ctx;
    StepResult operator()(const blueprint::ComputeOp::Derive& d) const {
      return run_derive(d, bp, root, ctx);
    }
    StepResult operator()(const blueprint::ComputeOp::Filter& f) const {
      return run_filter(f, bp, root, ctx);
    }
    StepResult operator()(const blueprint::ComputeOp::Chain& c) const {
      return run_chain(c, bp, root, ctx);
    }
    StepResult operator()(const blueprint::ComputeOp::Calendar& c) const {
      return run_calendar(c, bp, root, ctx);
    }
    StepResult operator()(const blueprint::ComputeOp::Aggregate& a) const {
      return run_aggregate(a, bp, root, ctx);
    }
  };
  return std::visit(Visitor{bp, input_root, ctx}, op.op);
}

}  // namespace tovlex::compute

namespace tovlex::blueprint {

std::optional<std::string> run_compute_steps(Blueprint& bp, const std::string& input_root) {
  // Names are allocated once for the whole list, while `bp` still holds every step; a failure here
  // returns with that list untouched.
  auto allocated = compute::allocate_compute_outputs(bp, input_root);
  if (auto* message = std::get_if<std::string>(&allocated)) return std::move(*message);
  compute::ComputeContext ctx;
  ctx.outputs = std::move(std::get<compute::OutputAllocation>(allocated));
  // The steps edit `bp` as they run, so the list is moved out and iterated on its own. The
  // blueprint is left without compute steps even when one fails, and the edits of the steps before
  // it remain.
  std::vector<ComputeOp> ops = std::move(bp.compute);
  bp.compute.clear();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // The first message ends the run, because later steps may read what this one should have
    // written. The index counts from 0, so a failure in the second step starts with "compute[1]".
    if (auto message = compute::run_compute_op(ops[i], bp, input_root, ctx))
      return fmt::format("compute[{}] ({}): {}", i, ops[i].op_name(), *message);
  }
  return std::nullopt;
}

}  // namespace tovlex::blueprint

// The commands that run Cypher on a graph file: query, write, and the read path that the
// listing commands share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/lib.h"
#include "cli/result_text.h"

namespace tovlex::cli {

// Opens the graph, refuses a statement that would change it, runs the query and prints the
// result in `format`.
void run_read_query(const std::string& graph_path, const std::string& query, TextFormat format,
                    bool parallel, std::optional<std::uint64_t> timeout_ms);

void run_query(const CliCommand::Query& c);
void run_ready_set(const CliCommand::ReadySet& c);
void run_skill(const CliCommand::Skill& c);
void run_write(const CliCommand::Write& c);

// The text format a result format names; the agent format has none and is refused by name.
TextFormat text_format_of(ResultFormat format, std::string_view command);

}  // namespace tovlex::cli

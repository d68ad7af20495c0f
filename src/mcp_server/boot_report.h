// The boot report: one line on standard error, for the operator, saying what this server
// instance serves (mode, environment file, manifest, graph, CSV side server, source tools and the
// skill and recipe layers). Standard output stays the transport's. It reads only what the boot
// computed and never fails the boot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp_server/boot.h"
#include "mcp_server/extensions.h"

namespace tovlex::mcp_server {

// The CSV-over-HTTP side server as its start left it.
struct CsvHttpReport {
  enum class Status : std::uint8_t { NotConfigured, Disabled, Listening };
  Status status = Status::NotConfigured;
  std::string reason;      // Disabled
  std::uint16_t port = 0;  // Listening
};

struct ProducerSkillsSummary {
  std::size_t served = 0;
  std::uint64_t served_bytes = 0;
  std::size_t owned = 0;
};
struct ProducerRecipesSummary {
  std::size_t served = 0;
  std::size_t overridden = 0;
};
struct GraphSkillsSummary {
  std::size_t served = 0;
  std::uint64_t served_bytes = 0;
  std::size_t owned = 0;
  std::vector<std::string> skipped;
};
struct GraphRecipesSummary {
  std::size_t served = 0;
  std::size_t overridden = 0;
  std::vector<std::string> skipped;
};

struct BootReportInputs {
  ServeMode mode;
  std::optional<std::string> env_file;
  std::optional<std::string> manifest_path;
  // The active graph's node and edge counts.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> graph_counts;
  CsvHttpReport csv_http;
  std::optional<SourceRootReport> source_roots;
  ProducerSkillsSummary producer_skills;
  ProducerRecipesSummary producer_recipes;
  GraphSkillsSummary graph_skills;
  GraphRecipesSummary graph_recipes;
};

// "tovlex-mcp-server: " and the parts joined by "; " (no line break).
std::string boot_report_line(const BootReportInputs& inputs);

// The line and a line break on standard error.
void print_boot_report(const BootReportInputs& inputs);

}  // namespace tovlex::mcp_server

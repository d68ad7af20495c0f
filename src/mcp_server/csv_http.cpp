#include "mcp_server/csv_http.h"

namespace tovlex::mcp_server {

std::shared_ptr<const CsvSideServer> start_csv_side_server(const ExtensionSettings& /*settings*/,
                                                          const std::string& /*base_dir*/) {
  return nullptr;
}

CsvHttpStatus csv_http_status(const CsvSideServer* csv) {
  return csv != nullptr ? csv->status : CsvHttpStatus::not_configured();
}

CsvHttpReport csv_http_report(const CsvSideServer* csv) {
  CsvHttpReport report;
  if (csv == nullptr) return report;
  switch (csv->status.kind) {
    case CsvHttpStatus::Kind::NotConfigured:
      break;
    case CsvHttpStatus::Kind::Disabled:
      report.status = CsvHttpReport::Status::Disabled;
      report.reason = csv->status.reason;
      break;
    case CsvHttpStatus::Kind::Listening:
      report.status = CsvHttpReport::Status::Listening;
      report.port = csv->status.port;
      break;
  }
  return report;
}

std::optional<std::string> csv_http_directory(const CsvSideServer* csv) {
  if (csv == nullptr || csv->status.kind == CsvHttpStatus::Kind::NotConfigured) return std::nullopt;
  return csv->status.directory;
}

}  // namespace tovlex::mcp_server

// The source of a `files` entry. Delimited and XLSX readers come with their settings; until
// then every file input is read as plain CSV.
#include "engine/blueprint/build/stages.h"
#include "engine/blueprint/input/csv_source.h"

namespace tovlex::blueprint {

std::variant<std::unique_ptr<InputSource>, std::string> make_file_source(
    std::string_view /*name*/, const FileSpec& /*spec*/, const std::string& written,
    const std::string& resolved) {
  return std::unique_ptr<InputSource>(std::make_unique<CsvSource>(written, resolved));
}

}  // namespace tovlex::blueprint

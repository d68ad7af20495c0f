// The source of a `files` entry that names a file: its format's reader with the entry's
// settings, read again here so that the source gets the typed record.
#include "engine/blueprint/build/stages.h"
#include "engine/blueprint/input/csv_source.h"
#include "engine/blueprint/input/delimited.h"
#include "engine/blueprint/input/knobs.h"
#include "engine/blueprint/input/xlsx.h"

namespace tovlex::blueprint {

std::variant<std::unique_ptr<InputSource>, std::string> make_file_source(
    std::string_view name, const FileSpec& spec, const std::string& written,
    const std::string& resolved) {
  if (spec.format == "delimited") {
    auto options = knobs::read_delimited_options(name, spec);
    if (auto* message = std::get_if<std::string>(&options)) return std::move(*message);
    return std::unique_ptr<InputSource>(std::make_unique<DelimitedSource>(
        written, resolved, std::move(std::get<DelimitedOptions>(options))));
  }
  if (spec.format == "xlsx") {
    auto options = knobs::read_sheet_options(name, spec);
    if (auto* message = std::get_if<std::string>(&options)) return std::move(*message);
    return std::unique_ptr<InputSource>(std::make_unique<XlsxSource>(
        written, resolved, std::move(std::get<SheetOptions>(options))));
  }
  return std::unique_ptr<InputSource>(std::make_unique<CsvSource>(written, resolved));
}

}  // namespace tovlex::blueprint

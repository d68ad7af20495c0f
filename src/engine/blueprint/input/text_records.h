// What the CSV and delimited sources share: opening the file with its header, reading record
// after record with each format's messages, and the cell rule that turns a record into a row.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/blueprint/input/row_table.h"
#include "engine/io/csv/csv_record_reader.h"

namespace tovlex::blueprint::text_records {

struct Format {
  bool delimited = false;  // the messages and rules of `delimited` inputs, else of `csv`
  std::string written;
  std::string resolved;
  io::CsvDialect dialect;
  // Names for a headerless file.
  std::optional<std::vector<std::string>> columns;
  std::vector<std::pair<std::string, std::string>> prefix_strip;
};

// The size of the file, from its metadata.
std::optional<std::uint64_t> file_size(const std::string& resolved);
// Whether nothing is at the path (or a folder on the way is missing or is a file).
bool file_missing(const std::string& resolved);

// The bytes of a file read whole, left unwritten until the read fills them.
struct WholeFile {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// Reads a file of `size` bytes side by side in pieces on the query pool. Nothing when the read
// fails or the file is no longer that size (a streaming reader then reports what it meets).
std::shared_ptr<WholeFile> read_whole(const std::string& path, std::uint64_t size);

// The next non-blank line of quote-free CSV `data` from `pos` (moved past it), cut at its
// commas into `fields`: false at the end. CR, LF and CRLF end a line, as for the streaming
// reader.
bool next_fields(std::string_view data, std::size_t& pos, std::vector<std::string_view>& fields);

// Offsets that cut `data` into at most `pieces` pieces, each ending after an LF (the last at
// the end): 0, the cuts, data.size().
std::vector<std::size_t> line_cuts(std::string_view data, std::size_t pieces);

RowTableResult load(const Format& format);
RowChunksResult chunks(std::shared_ptr<const Format> format, std::uint64_t chunk_size);
std::optional<std::string> for_each_cell(const Format& format,
                                         const std::vector<std::string>& names,
                                         FunctionRef<bool(std::size_t, std::string_view)> visit);
// for_each_cell in parts (see InputSource::for_each_cell_in_parts): a large CSV file without
// quotes is read in windows, each cut at line ends into parts visited side by side; a quote or
// bytes that are not UTF-8 give the parts up and visit the file whole with for_each_cell,
// which reports what it meets.
std::optional<std::string> for_each_cell_in_parts(
    const Format& format, const std::vector<std::string>& names,
    FunctionRef<void(std::size_t)> prepare,
    FunctionRef<bool(std::size_t, std::size_t, std::string_view)> visit);

}  // namespace tovlex::blueprint::text_records

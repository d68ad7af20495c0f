// A reproducible synthetic organisation graph written as CSV files plus a manifest.
//
// People, companies, projects, skills and cities with seven relationship types, one CSV file per
// node type and per relationship type, and `manifest.json` with the settings, counts, id ranges
// and ready-made query parameters. Everything follows from the seed: the same settings give
// byte-identical files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tovlex::graphgen {

struct GraphgenConfig {
  std::uint64_t persons = 0;
  std::uint64_t knows_per = 8;
  std::uint64_t seed = 1234;
  double zipf_exp = 1.6;
  bool zipf = true;
};

struct Written {
  std::string out;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
};

// A file opened for writing (create, truncate) behind a 1 MiB buffer. Every failure throws an
// EngineError of the I/O kind.
class CsvWriter {
 public:
  CsvWriter(int fd, std::string path);
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;
  ~CsvWriter();

  void append(std::string_view text);
  char* reserve(std::size_t n);  // room for n bytes at the end of the buffer
  void commit(std::size_t n);
  // Flushes and closes; a failure of either is reported.
  void close();

 private:
  void flush();

  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// Opens "{stem}.csv" in `dir` and writes the header line.
std::unique_ptr<CsvWriter> create_csv(const std::string& dir, std::string_view stem,
                                      std::string_view header);

// "[1,2,3]", "[]" when empty.
std::string json_id_list(std::span<const std::uint64_t> ids);

// Creates `dir` (with its parents) when missing and writes the files into it. Files of the same
// names are replaced; other files are left alone.
Written write_dir(const GraphgenConfig& settings, const std::string& dir);

}  // namespace tovlex::graphgen

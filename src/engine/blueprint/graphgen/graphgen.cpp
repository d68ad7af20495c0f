/*
 * Draws a random graph from a seeded generator, streams it to CSV files and then writes a JSON
 * manifest describing it. The node counts and id ranges are fixed first, so edge endpoints are
 * computed from the ranges and no node has to be looked up. Rows go through a buffered writer that
 * must be closed explicitly, and closing an edge file yields the row count for the manifest's
 * total. The graph's draws share one stream, so adding, removing or reordering a draw changes what
 * is drawn after it.
 */
#include "engine/blueprint/graphgen/graphgen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex::graphgen {
namespace {

// Also the upper limit for a single CsvWriter::reserve, which can offer no more than an empty
// buffer.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::uint64_t kParamSeedMix = 0x5eed5a1700000001ULL;
constexpr int kEmbeddingDim = 16;

constexpr const char* kRegions[] = {"north", "south", "east", "west", "central"};
constexpr const char* kSkillCategories[] = {"lang", "framework", "tool", "domain", "soft"};
constexpr const char* kIndustries[] = {"tech",   "energy", "finance",   "health",
                                       "retail", "media",  "logistics", "gov"};
constexpr const char* kProjectStatus[] = {"planning", "active", "paused", "done", "cancelled"};

// The state moves by a fixed step and only a copy of it is mixed into the result, so the sequence
// depends on the seed alone. Each call, unit() included, uses up exactly one step.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1) from the top 53 bits.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// A float to unsigned conversion that saturates: negative and NaN give 0, too large gives max.
std::uint64_t saturating_u64(double v) {
  // Written as a negated comparison because any comparison with NaN is false, which sends NaN here
  // too.
  if (!(v > 0.0)) return 0;
  // The bound is 2^64, the first double out of range; UINT64_MAX itself has no exact double, and
  // converting an out-of-range value is undefined behaviour.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// A write may take only part of the data, so the loop advances by what was accepted until nothing
// is left. An interrupted call is repeated with the same position.
void write_all(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io("write", path, errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Opens a file of the output directory for writing. A symbolic link in the file's place is not
// followed, so a link planted in the directory cannot send the rows to a file elsewhere.
int open_output(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    throw EngineError::io("create", path, errno);
  }
}

std::string join_path(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// Writes one relationship file and counts its rows, so the edge total comes from the rows really
// formatted and not from the number of draws.
class EdgeFile {
 public:
  EdgeFile(const std::string& dir, std::string_view stem)
      : writer_(create_csv(dir, stem, "src,dst")) {}
  void row(std::uint64_t src, std::uint64_t dst) {
    // Two 64-bit numbers take at most 20 digits each, so with the comma and the newline a row
    // needs at most 42 bytes.
    char* p = writer_->reserve(48);
    char* end = fmt::format_to(p, "{},{}\n", src, dst);
    writer_->commit(static_cast<std::size_t>(end - p));
    ++rows_;
  }
  std::uint64_t close() {
    writer_->close();
    return rows_;
  }

 private:
  std::unique_ptr<CsvWriter> writer_;
  std::uint64_t rows_ = 0;
};

}  // namespace

// Takes ownership of the descriptor, which close() or the destructor releases.
CsvWriter::CsvWriter(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(new char[kBufferBytes]) {}

// Only releases the descriptor: rows still in the buffer are dropped, so a complete file needs
// close() first. This path serves unwinding after an exception, where a throwing flush would end
// the program.
CsvWriter::~CsvWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void CsvWriter::flush() {
  write_all(fd_, buffer_.get(), used_, path_);
  used_ = 0;
}

// The pointer is valid until the next reserve, append or close, and n must not exceed
// kBufferBytes. With 16 bytes left, reserve(48) flushes first and returns the start of the buffer.
char* CsvWriter::reserve(std::size_t n) {
  if (kBufferBytes - used_ < n) flush();
  return buffer_.get() + used_;
}

// Counts the bytes actually filled, which may be fewer than reserved but must not be more.
void CsvWriter::commit(std::size_t n) { used_ += n; }

void CsvWriter::append(std::string_view text) {
  if (text.size() > kBufferBytes) {
    // Text larger than the whole buffer goes straight to the file, so the buffered bytes must be
    // written first to keep the order.
    flush();
    write_all(fd_, text.data(), text.size(), path_);
    return;
  }
  char* p = reserve(text.size());
  std::memcpy(p, text.data(), text.size());
  used_ += text.size();
}

void CsvWriter::close() {
  if (fd_ < 0) return;
  flush();
  const int fd = fd_;
  // Cleared before the call so that the destructor cannot close the same number again when this
  // throws. If flush() throws earlier, the descriptor is still set and the destructor closes it.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw EngineError::io("close", path_, errno);
}

std::unique_ptr<CsvWriter> create_csv(const std::string& dir, std::string_view stem,
                                      std::string_view header) {
  std::string path = join_path(dir, fmt::format("{}.csv", stem));
  const int fd = open_output(path);
  // The writer owns the descriptor from here on, so a failure while writing the header still
  // closes it.
  auto writer = std::make_unique<CsvWriter>(fd, std::move(path));
  writer->append(header);
  writer->append("\n");
  return writer;
}

std::string json_id_list(std::span<const std::uint64_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  out += ']';
  return out;
}

Written write_dir(const GraphgenConfig& s, const std::string& dir) {
  // Both refused before anything is written: a NUL would cut the path short and name another
  // folder, and a non-finite exponent has no JSON form for the manifest.
  check_path_has_no_nul(dir);
  if (!std::isfinite(s.zipf_exp))
    throw EngineError::invalid_argument(
        fmt::format("zipf_exp must be a finite number, but it is {}", s.zipf_exp));
  const std::uint64_t P = s.persons;
  // The minimums keep every modulus below nonzero, even with no persons. Ids are dense and grouped
  // by type: 1000 persons give 40 companies, 200 projects, 20 skills and 10 cities, so companies
  // start at 1000, projects at 1040, skills at 1240, cities at 1260, and N is 1270.
  const std::uint64_t Co = std::max<std::uint64_t>(8, P / 25);
  const std::uint64_t Pr = std::max<std::uint64_t>(20, P / 5);
  const std::uint64_t Sk = std::max<std::uint64_t>(20, P / 60);
  const std::uint64_t Ci = std::max<std::uint64_t>(10, P / 100);
  const std::uint64_t company0 = P;
  const std::uint64_t project0 = P + Co;
  const std::uint64_t skill0 = project0 + Pr;
  const std::uint64_t city0 = skill0 + Sk;
  const std::uint64_t N = city0 + Ci;

  {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw EngineError::io("create directory", dir, ec.value());
  }

  SplitMix64 rng(s.seed);
  fmt::memory_buffer line;
  // Ends the row, hands it to the writer and clears the shared line buffer, which keeps its memory
  // for the next row.
  auto emit = [&line](CsvWriter& w) {
    line.push_back('\n');
    w.append(std::string_view(line.data(), line.size()));
    line.clear();
  };

  {
    auto w = create_csv(dir, "City", "gid,name,population,region,latitude,longitude");
    for (std::uint64_t i = 0; i < Ci; ++i) {
      // Gives 5000 to 9000000. Draws that share a row are taken in separate statements because the
      // evaluation order of function arguments is unspecified, and the files must not depend on
      // it.
      const std::uint64_t population = rng.next() % 8995001 + 5000;
      const char* region = kRegions[rng.next() % 5];
      const double latitude = rng.unit() * 130.0 - 60.0;
      const double longitude = rng.unit() * 340.0 - 170.0;
      fmt::format_to(std::back_inserter(line), "{},City_{},{},{},{:.5f},{:.5f}", city0 + i, i,
                     population, region, latitude, longitude);
      emit(*w);
    }
    w->close();
  }
  {
    auto w = create_csv(dir, "Skill", "gid,name,category");
    for (std::uint64_t i = 0; i < Sk; ++i) {
      fmt::format_to(std::back_inserter(line), "{},Skill_{},{}", skill0 + i, i,
                     kSkillCategories[rng.next() % 5]);
      emit(*w);
    }
    w->close();
  }
  {
    auto w = create_csv(dir, "Company", "gid,name,industry,size");
    for (std::uint64_t j = 0; j < Co; ++j) {
      // The mask matches the eight entries of kIndustries; a list of another length needs a
      // modulus instead.
      const char* industry = kIndustries[rng.next() & 7];
      const std::uint64_t size = rng.next() % 49996 + 5;
      fmt::format_to(std::back_inserter(line), "{},Company_{},{},{}", company0 + j, j, industry,
                     size);
      emit(*w);
    }
    w->close();
  }
  {
    auto w = create_csv(dir, "Project", "gid,name,budget,status");
    for (std::uint64_t j = 0; j < Pr; ++j) {
      const double budget = rng.unit() * 1000000.0;
      const char* status = kProjectStatus[rng.next() % 5];
      fmt::format_to(std::back_inserter(line), "{},Project_{},{:.2f},{}", project0 + j, j, budget,
                     status);
      emit(*w);
    }
    w->close();
  }
  {
    auto w = create_csv(dir, "Person", "gid,name,age,city,joined_year,active,score,embedding");
    for (std::uint64_t i = 0; i < P; ++i) {
      const std::uint64_t age = rng.next() % 63 + 18;
      // An index from 0, not a gid: the row stores the name City_{index}, which matches the name
      // column of City.csv.
      const std::uint64_t city = rng.next() % Ci;
      const std::uint64_t joined = rng.next() % 26 + 2000;
      const std::uint64_t active = rng.next() & 1;
      const double score = rng.unit() * 100.0;
      auto out = std::back_inserter(line);
      // The embedding is a bracketed list with commas inside, so it is wrapped in double quotes to
      // remain one CSV field.
      fmt::format_to(out, "{},Person_{},{},City_{},{},{},{:.4f},\"[", i, i, age, city, joined,
                     active, score);
      for (int d = 0; d < kEmbeddingDim; ++d) {
        if (d > 0) line.push_back(',');
        fmt::format_to(out, "{:.4f}", rng.unit() * 2.0 - 1.0);
      }
      line.append(std::string_view("]\""));
      emit(*w);
    }
    w->close();
  }

  std::uint64_t edges = 0;
  {
    EdgeFile f(dir, "KNOWS");
    if (P > 0) {
      std::unordered_set<std::uint64_t> chosen;
      // Only a size hint, capped at 1048576 so that a huge knows_per does not reserve memory to
      // match.
      chosen.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(2 * s.knows_per, 1u << 20)));
      // Saturates, so a huge knows_per still draws instead of wrapping round to no draws.
      const std::uint64_t max_draws =
          s.knows_per > UINT64_MAX / 4 ? UINT64_MAX : 4 * s.knows_per;
      for (std::uint64_t src = 0; src < P; ++src) {
        chosen.clear();
        std::uint64_t written = 0;
        // The draw limit ends the search when there are too few distinct targets. With 5 persons
        // and knows_per 8, at most 4 targets exist, so the loop stops after 32 draws.
        for (std::uint64_t draws = 0; written < s.knows_per && draws < max_draws; ++draws) {
          std::uint64_t t;
          if (s.zipf) {
            // An exponent above 1 pulls targets towards low ids. With 1000 persons and exponent
            // 1.6, a draw of 0.5 gives about 329.9 and so id 329, which means about half the draws
            // land below 330.
            const double scaled = std::pow(rng.unit(), s.zipf_exp) * static_cast<double>(P);
            // An exponent of zero or less can give P, more than P or infinity, so the value is
            // saturated and then held to the last person.
            t = std::min(P - 1, saturating_u64(std::floor(scaled)));
          } else {
            t = rng.next() % P;
          }
          // Self-links and repeats are skipped but still use up a draw.
          if (t == src || !chosen.insert(t).second) continue;
          f.row(src, t);
          ++written;
        }
      }
    }
    edges += f.close();
  }
  {
    EdgeFile f(dir, "WORKS_AT");
    for (std::uint64_t src = 0; src < P; ++src) f.row(src, company0 + rng.next() % Co);
    edges += f.close();
  }
  {
    EdgeFile f(dir, "CONTRIBUTES_TO");
    for (std::uint64_t src = 0; src < P; ++src) {
      // One or two projects per person. The draws are not compared, so the same pair can appear
      // twice, unlike in HAS_SKILL.
      const std::uint64_t k = (rng.next() & 1) + 1;
      for (std::uint64_t n = 0; n < k; ++n) f.row(src, project0 + rng.next() % Pr);
    }
    edges += f.close();
  }
  {
    EdgeFile f(dir, "HAS_SKILL");
    std::vector<std::uint64_t> chosen;
    for (std::uint64_t src = 0; src < P; ++src) {
      chosen.clear();
      // Aims for three distinct skills but gives up after 12 draws, so a person can end up with
      // fewer. A linear search is enough for a list this short.
      for (int draws = 0; chosen.size() < 3 && draws < 12; ++draws) {
        const std::uint64_t skill = skill0 + rng.next() % Sk;
        if (std::find(chosen.begin(), chosen.end(), skill) != chosen.end()) continue;
        chosen.push_back(skill);
        f.row(src, skill);
      }
    }
    edges += f.close();
  }
  {
    EdgeFile f(dir, "OWNS");
    // With 1000 persons this is 200 / 40 = 5. Projects are drawn freely, so one may have several
    // owners or none.
    const std::uint64_t per_company = std::max<std::uint64_t>(1, Pr / Co);
    for (std::uint64_t c = 0; c < Co; ++c) {
      for (std::uint64_t n = 0; n < per_company; ++n) {
        f.row(company0 + c, project0 + rng.next() % Pr);
      }
    }
    edges += f.close();
  }
  {
    // Each project depends only on earlier ones, so the dependencies form no cycle.
    EdgeFile f(dir, "DEPENDS_ON");
    // Starts at 1 because the first project has no earlier one and the modulus would be zero.
    for (std::uint64_t l = 1; l < Pr; ++l) {
      const std::uint64_t k = rng.next() & 3;
      for (std::uint64_t n = 0; n < k; ++n) f.row(project0 + l, project0 + rng.next() % l);
    }
    edges += f.close();
  }
  {
    EdgeFile f(dir, "LOCATED_IN");
    for (std::uint64_t c = 0; c < Co; ++c) f.row(company0 + c, city0 + rng.next() % Ci);
    edges += f.close();
  }

  // The query parameters come from a stream of their own, so they do not shift when the
  // graph's draws change.
  SplitMix64 prng(s.seed ^ kParamSeedMix);
  // Returns at most limit ids, possibly repeated, and an empty list without persons, so the
  // modulus is never zero. Each call continues the same stream, so the order of the calls below
  // matters.
  auto person_list = [&](std::uint64_t limit) {
    std::vector<std::uint64_t> ids;
    const std::uint64_t n = std::min(P, limit);
    ids.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) ids.push_back(prng.next() % P);
    return ids;
  };
  const auto lookup_ids = person_list(500);
  const auto seed_persons = person_list(200);
  const auto seed_persons_small = person_list(50);
  const auto seed_persons_tiny = person_list(10);
  std::vector<std::uint64_t> seed_projects;
  for (std::uint64_t i = 0, n = std::min<std::uint64_t>(Pr, 20); i < n; ++i) {
    seed_projects.push_back(project0 + prng.next() % Pr);
  }
  std::string pairs = "[";
  // Writes 20 pairs in every case; without persons they are all [0,0].
  for (int i = 0; i < 20; ++i) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (P > 0) {
      a = prng.next() % P;
      b = prng.next() % P;
    }
    fmt::format_to(std::back_inserter(pairs), "{}[{},{}]", i > 0 ? "," : "", a, b);
  }
  pairs += ']';

  std::string m;
  auto out = std::back_inserter(m);
  m += "{\n";
  m += "  \"schema\": \"corvane\",\n";
  fmt::format_to(out, "  \"seed\": {},\n", s.seed);
  fmt::format_to(out, "  \"degree_dist\": \"{}\",\n", s.zipf ? "zipf" : "uniform");
  fmt::format_to(out, "  \"zipf_exp\": {},\n", s.zipf_exp);
  fmt::format_to(out, "  \"embedding_dim\": {},\n", kEmbeddingDim);
  m += "  \"counts\": {\n";
  fmt::format_to(out, "    \"nodes\": {},\n", N);
  fmt::format_to(out, "    \"edges\": {},\n", edges);
  fmt::format_to(out,
                 "    \"Person\": {}, \"Company\": {}, \"Project\": {}, \"Skill\": {}, "
                 "\"City\": {}\n",
                 P, Co, Pr, Sk, Ci);
  m += "  },\n";
  m += "  \"ranges\": {\n";
  // Ranges are half-open: 1000 persons give Person [0,1000] and Company [1000,1040], where the
  // second number is the first id of the next type.
  fmt::format_to(out, "    \"Person\": [{},{}], \"Company\": [{},{}], \"Project\": [{},{}],\n",
                 0, P, company0, project0, project0, skill0);
  fmt::format_to(out, "    \"Skill\": [{},{}], \"City\": [{},{}]\n", skill0, city0, city0, N);
  m += "  },\n";
  m += "  \"params\": {\n";
  fmt::format_to(out, "    \"lookup_ids\": {},\n", json_id_list(lookup_ids));
  m += "    \"filter_age\": 40,\n";
  fmt::format_to(out, "    \"filter_city\": \"City_{}\",\n", Ci / 2);
  fmt::format_to(out, "    \"seed_persons\": {},\n", json_id_list(seed_persons));
  fmt::format_to(out, "    \"seed_persons_small\": {},\n", json_id_list(seed_persons_small));
  fmt::format_to(out, "    \"seed_persons_tiny\": {},\n", json_id_list(seed_persons_tiny));
  fmt::format_to(out, "    \"seed_projects\": {},\n", json_id_list(seed_projects));
  fmt::format_to(out, "    \"sp_pairs\": {},\n", pairs);
  m += "    \"topk\": 20,\n";
  // Lies beyond every id in the graph, so nodes numbered from here do not collide with generated
  // ones.
  fmt::format_to(out, "    \"mut_new_base\": {},\n", N + 10000000);
  m += "    \"mut_new_count\": 1000\n";
  m += "  }\n";
  m += "}\n";

  const std::string manifest_path = join_path(dir, "manifest.json");
  // Written last because the edge total is known only once the edge files are closed. A plain
  // descriptor has no owner, hence the explicit close on failure.
  const int fd = open_output(manifest_path);
  try {
    write_all(fd, m.data(), m.size(), manifest_path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0 && errno != EINTR) throw EngineError::io("close", manifest_path, errno);

  return Written{dir, N, edges};
}

}  // namespace tovlex::graphgen

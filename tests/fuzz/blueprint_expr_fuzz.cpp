// Mutation fuzzer for the expression language of blueprint compute steps.
//
// Starts from a corpus of valid expressions, applies random byte- and token-level mutations,
// then parses each result and, when it parses, runs the row-level check, evaluates it against a
// small row and prints the tree. Any answer is fine as long as it is a parse message or an
// evaluation error; a crash, an exception of another kind, or an input that takes more than a
// second is a finding, printed with the input that caused it. Runs until the given number of
// seconds has passed (default 60) and exits non-zero on the first finding.
//
//   tovlex_fuzz_blueprint_expr [seconds] [seed]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <random>
#include <string>

#include "engine/blueprint/expr/eval.h"

namespace {

using tovlex::ExprList;
using tovlex::ExprValue;

const char* const kCorpus[] = {
    "price * qty > 100 && status == 'open'",
    "a || b && !c == d",
    "x in [1, 2.5, 'x', null, true, [i]]",
    "if(i != 0, 10 / i, -f) % 3",
    "concat(upper(s), '-', lower(\"\\u\"), string(xs), len(s))",
    "coalesce(n, min(3, 2.5, i), max('a', s))",
    "year(d) * 10000 + month(d) * 100 + day(d) + quarter(d)",
    "round(f * 1e3, -2) + pow(2, 62) + abs(-9223372036854775807) - sqrt(log(8, 2))",
    "starts_with(s, 'h', 1) || ends_with(s, 'o') && contains(s, '')",
    "count(*) + sum(x) + first(name, by = created)",
    "int(f) + float(i) + exp(0) + ceil(f) + floor(-f)",
    "--9223372036854775807 - 1 < -(f)",
};

const char* const kTokens[] = {
    "(", ")", "[", "]", ",", "=", "==", "!=", "<", "<=", ">", ">=", "&&", "||", "!", "-", "+",
    "*", "/", "%", " in ", "'s'", "\"d\"", "'\\'", "1", "0", "1.5", "2e", "1e308", "null",
    "true", "i", "f", "s", "xs", "n", "d", "min", "f(", "count(*)", "*", "9223372036854775807",
    "\xc3\xa9", "\xff", "\\", "\v", " ",
};

std::string mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 7) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:  // delete a run
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 2:  // insert a token
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      case 3:  // duplicate a run
        if (!s.empty()) {
          std::string run = s.substr(pick(s.size()), 1 + pick(16));
          s.insert(pick(s.size() + 1), run);
        }
        break;
      case 4: {  // splice with another corpus entry
        std::string other = kCorpus[pick(std::size(kCorpus))];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      case 5:  // deep nesting or a long prefix run
        s.insert(pick(s.size() + 1), std::string(1 + pick(3000), "([-!"[pick(4)]));
        break;
      default:  // truncate
        s.resize(pick(s.size() + 1));
        break;
    }
  }
  return s;
}

std::optional<ExprValue> column(std::string_view name) {
  if (name == "i") return ExprValue{std::int64_t{7}};
  if (name == "f") return ExprValue{2.5};
  if (name == "s") return ExprValue{std::string("héllo")};
  if (name == "d") return ExprValue{std::string("2024-03-15T10:00:00")};
  if (name == "n") return ExprValue{};
  if (name == "xs") return ExprValue{ExprList{ExprValue{std::int64_t{1}}, ExprValue{}}};
  if (name == "m") return ExprValue{std::numeric_limits<std::int64_t>::min()};
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long long runs = 0, parsed = 0, evaluated = 0;
  auto lookup = [](std::string_view name) { return column(name); };
  while (std::chrono::steady_clock::now() < stop) {
    std::string input = mutate(kCorpus[rng() % std::size(kCorpus)], rng);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      auto tree = tovlex::expr::parse(input);
      if (auto* e = std::get_if<tovlex::expr::Expr>(&tree)) {
        ++parsed;
        (void)tovlex::expr::check_row_level(*e);
        (void)tovlex::expr::expr_debug(*e);
        auto v = tovlex::expr::eval(*e, lookup);
        if (auto* value = std::get_if<ExprValue>(&v)) {
          ++evaluated;
          (void)value->display();
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "unexpected %s for input:\n%s\n", e.what(), input.c_str());
      return 1;
    } catch (...) {
      std::fprintf(stderr, "unexpected exception for input:\n%s\n", input.c_str());
      return 1;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (took > 1.0) {
      std::fprintf(stderr, "took %.2fs for input:\n%s\n", took, input.c_str());
      return 1;
    }
    ++runs;
  }
  std::printf("%llu inputs, %llu parsed, %llu evaluated, no findings\n", runs, parsed, evaluated);
  return 0;
}

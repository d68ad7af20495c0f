/*
 * Checks that the digest of an edge group's members and their embedding cells depends on exactly
 * the right things. Each test builds members and per-store cells by hand, runs them through the
 * digest function and compares hex text, so a refusal shows up as readable text too. One test pins
 * the byte stream and its order rules; the other feeds the same group in logged form and in live
 * form and expects one digest.
 */
#include "engine/graph/storage/edge_embedding_digest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tovlex::edge_embedding_digest {
namespace {

// Folds both outcomes into one string, so a test can expect a digest or a refusal with the same
// comparison. The high half of each byte comes first: 0xd6 gives "d6".
std::string hex(const std::variant<GroupDigest, std::string>& d) {
  if (const auto* failed = std::get_if<std::string>(&d)) return "error: " + *failed;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : std::get<GroupDigest>(d)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

using Members = std::vector<WalPropertyList>;

std::string digest(const Members& members, const std::vector<StoreCells>& stores) {
  return hex(digest_edge_embedding_group(members, stores));
}

TEST(EdgeEmbeddingDigest, CanonicalStream) {
  // The tag, a zero byte and two zero counts.
  EXPECT_EQ(digest({}, {}), "d6db4245c687e1bdef3e310f2dddde0595863dbe3c47f2314e62080a6acc5720");

  // `ba` differs from `ab` only in the property order of its first member, while `swapped`
  // exchanges whole members.
  const Members ab = {{{"a", Value::int64(1)}, {"b", Value::string("x")}}, {{"a", Value::int64(2)}}};
  const Members ba = {{{"b", Value::string("x")}, {"a", Value::int64(1)}}, {{"a", Value::int64(2)}}};
  const Members swapped = {ab[1], ab[0]};
  EXPECT_EQ(digest(ab, {}), digest(ba, {})) << "property order does not count";
  EXPECT_NE(digest(ab, {}), digest(swapped, {})) << "member order counts";

  const std::vector<float> v = {1.0f, 2.0f};
  const std::vector<float> zero = {0.0f};
  const std::vector<float> negative_zero = {-0.0f};
  // The store holds a single cell because `one` has a single member: cells are matched to members
  // by position.
  auto one_store = [](std::optional<CellView> cell) {
    return std::vector<StoreCells>{{"body", {cell}}};
  };
  const Members one = {{}};
  struct Pair {
    const char* what;
    std::optional<CellView> a;
    std::optional<CellView> b;
  };
  // 0.0f == -0.0f holds in C++, so the last pair can only differ if the digest sees the sign bit.
  const Pair differ[] = {
      {"absent and empty", std::nullopt, CellView{{}, std::nullopt}},
      {"no stamp and stamp 0", CellView{v, std::nullopt}, CellView{v, 0}},
      {"0.0 and -0.0", CellView{zero, std::nullopt}, CellView{negative_zero, std::nullopt}},
  };
  for (const Pair& p : differ)
    EXPECT_NE(digest(one, one_store(p.a)), digest(one, one_store(p.b))) << p.what;

  // Stores must come in strictly ascending name order.
  const std::vector<StoreCells> repeated = {{"body", {std::nullopt}}, {"body", {std::nullopt}}};
  // Strict order rules out equal neighbours as well as descending ones, so both lists get the same
  // error.
  const std::vector<StoreCells> descending = {{"title", {std::nullopt}}, {"body", {std::nullopt}}};
  EXPECT_EQ(digest(one, repeated), "error: borrowed relationship embedding stores are not canonical");
  EXPECT_EQ(digest(one, descending),
            "error: borrowed relationship embedding stores are not canonical");
}

TEST(EdgeEmbeddingDigest, LoggedStateDigestsAsTheLiveStores) {
  const Members members = {{{"k", Value::int64(1)}}, {{"k", Value::int64(2)}}};
  // The logged columns are pushed as title, then body, the reverse of the order the live stores
  // need. Equal digests therefore also show that column order in the logged state does not matter.
  wal::EdgeGroupEmbeddings state;
  state.member_count = 2;
  state.columns.push_back({"title", {std::nullopt, EmbeddingVector{{0.5f}, 7}}});
  state.columns.push_back({"body", {EmbeddingVector{{1.0f, 2.0f}, std::nullopt}, std::nullopt}});
  const std::vector<float> body0 = {1.0f, 2.0f};
  const std::vector<float> title1 = {0.5f};
  const std::vector<StoreCells> live = {
      {"body", {CellView{body0, std::nullopt}, std::nullopt}},
      {"title", {std::nullopt, CellView{title1, 7}}},
  };
  EXPECT_EQ(hex(digest_edge_embedding_group(members, state)), digest(members, live));
}

}  // namespace
}  // namespace tovlex::edge_embedding_digest

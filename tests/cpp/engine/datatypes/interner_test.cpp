/*
 * Checks the table that turns 64-bit keys, hashed from names, back into those names. Since a key
 * depends only on the name, two names with the same key cannot both be held, and much of the code
 * covers how such a clash is reported by single inserts, batch checks and message text. The
 * remaining tests cover copies that share their map until one changes, the per-thread binding that
 * serialization uses to find names, and iteration over maps keyed by interned names.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/string_interner.h"
#include "engine/util/error.h"

namespace tovlex {
namespace {

TEST(InternerTest, KeysAreFnv1a64OfTheName) {
  // The empty name feeds no byte into the hash, so its key is the FNV offset basis. The
  // static_assert also requires from_name to work at compile time.
  static_assert(InternedKey::from_name("").value == 0xcbf29ce484222325ULL);
  EXPECT_EQ(InternedKey::from_name("").value, 0xcbf29ce484222325ULL);
  EXPECT_EQ(InternedKey::from_name("a").value, 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(InternedKey::from_name("foobar").value, 0x85944171f73967e8ULL);
  EXPECT_NE(InternedKey::from_name("Name"), InternedKey::from_name("name"));
  // Bytes, not characters: no normalisation of composed and decomposed forms.
  EXPECT_NE(InternedKey::from_name("\xC3\xA9"), InternedKey::from_name("e\xCC\x81"));
}

TEST(InternerTest, InternAndResolve) {
  StringInterner in;
  InternedKey k = in.intern("Person");
  EXPECT_EQ(k, InternedKey::from_name("Person"));
  EXPECT_EQ(in.intern("Person"), k);
  // try_intern returns the clash, so an empty result means success, here for a name that is
  // already held under the same key. The size therefore stays 1 after three calls.
  EXPECT_FALSE(in.try_intern(k, "Person").has_value());
  EXPECT_EQ(in.size(), 1u);
  EXPECT_EQ(in.resolve(k), "Person");
  // find answers an unknown key with a null pointer, where resolve throws.
  EXPECT_EQ(in.find(InternedKey::from_name("Other")), nullptr);
  try {
    in.resolve(InternedKey(42));
    ADD_FAILURE() << "resolving an unknown key must fail";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "InternedKey 42 not found in StringInterner (1 entries)");
  }
}

// Real FNV-1a collisions are impractical to find, so the tests hand the interner a key that
// belongs to another name.
TEST(InternerTest, CollisionIsRefusedAndChangesNothing) {
  StringInterner in;
  InternedKey k = InternedKey::from_name("alpha");
  ASSERT_FALSE(in.try_intern(k, "alpha").has_value());
  auto c = in.try_intern(k, "beta");
  ASSERT_TRUE(c.has_value());
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*c, (InternerCollision{k, "alpha", "beta"}));
  const std::string text = "InternedKey hash collision at " + std::to_string(k.value) +
                           ": 'alpha' conflicts with 'beta'";
  EXPECT_EQ(c->message(), text);
  EngineError e = c->to_error();
  EXPECT_EQ(e.kind(), ErrorKind::InternerCollision);
  EXPECT_EQ(e.display(), text);
  // A refused insert leaves the first name in place, and the key still resolves to it.
  EXPECT_EQ(in.size(), 1u);
  EXPECT_EQ(in.resolve(k), "alpha");

  // intern() of a name whose key another name holds throws the same error.
  StringInterner forced;
  // Stores "y" under the key of "x", so that interning "x" in the normal way finds its own key
  // taken.
  ASSERT_FALSE(forced.try_intern(InternedKey::from_name("x"), "y").has_value());
  EXPECT_THROW(forced.intern("x"), EngineError);
  EXPECT_EQ(forced.size(), 1u);
}

// Gives all names the key 7, so any two different names in a batch clash.
InternedKey same_key_for_all(std::string_view) { return InternedKey(7); }

TEST(InternerTest, BatchCheck) {
  StringInterner in;
  in.intern("held");
  // From here on the interner has two entries: "held" under its own key and "squatter" under the
  // key of "taken".
  ASSERT_FALSE(in.try_intern(InternedKey::from_name("taken"), "squatter").has_value());

  auto ok = in.keys_for_names(std::vector<std::string>{"x", "held", "x"});
  // The ASSERT on the held type protects the std::get that follows, which would throw for the
  // other alternative.
  ASSERT_TRUE(std::holds_alternative<std::vector<InternedKey>>(ok));
  auto keys = std::get<std::vector<InternedKey>>(ok);
  // There is one key for each name, in input order and with repeats kept, so keys can be matched
  // to names by position.
  EXPECT_EQ(keys, (std::vector<InternedKey>{InternedKey::from_name("x"),
                                            InternedKey::from_name("held"),
                                            InternedKey::from_name("x")}));
  EXPECT_EQ(in.size(), 2u);  // a batch check never inserts
  EXPECT_FALSE(in.contains(InternedKey::from_name("x")));

  // Against the interner.
  auto bad = in.keys_for_names(std::vector<std::string_view>{"fine", "taken"});
  ASSERT_TRUE(std::holds_alternative<InternerCollision>(bad));
  EXPECT_EQ(std::get<InternerCollision>(bad),
            (InternerCollision{InternedKey::from_name("taken"), "squatter", "taken"}));

  // Within the batch: the earlier name is the one that holds the key.
  StringInterner empty;
  auto clash = empty.keys_for_names_using(std::vector<std::string>{"p", "p", "q"},
                                          &same_key_for_all);
  ASSERT_TRUE(std::holds_alternative<InternerCollision>(clash));
  EXPECT_EQ(std::get<InternerCollision>(clash), (InternerCollision{InternedKey(7), "p", "q"}));
  EXPECT_TRUE(empty.empty());

  // Short batches are scanned and long ones hashed: both find the clash the same way, and a
  // repeated name is no clash.
  for (const std::size_t size : {2u, 16u, 17u, 40u}) {
    // The odd name comes last, after size - 1 copies of "p", so the whole batch has to be looked
    // at before the clash is found.
    std::vector<std::string> names(size - 1, "p");
    names.push_back("q");
    auto long_clash = empty.keys_for_names_using(names, &same_key_for_all);
    ASSERT_TRUE(std::holds_alternative<InternerCollision>(long_clash)) << size;
    EXPECT_EQ(std::get<InternerCollision>(long_clash), (InternerCollision{InternedKey(7), "p", "q"}))
        << size;
    names.back() = "p";
    auto repeated = empty.keys_for_names_using(names, &same_key_for_all);
    ASSERT_TRUE(std::holds_alternative<std::vector<InternedKey>>(repeated)) << size;
    EXPECT_EQ(std::get<std::vector<InternedKey>>(repeated).size(), size);
  }

  // check_names returns only the message text, and no value when all names fit.
  EXPECT_EQ(in.check_names({"a", "b"}), std::nullopt);
  const std::string taken = std::to_string(InternedKey::from_name("taken").value);
  EXPECT_EQ(in.check_names({"a", "taken"}),
            "InternedKey hash collision at " + taken + ": 'squatter' conflicts with 'taken'");
}

TEST(InternerTest, CopiesShareUntilOneInterns) {
  StringInterner a;
  a.intern("shared");
  StringInterner b = a;
  EXPECT_TRUE(a.shares_map_with(b));
  b.intern("shared");  // already held: nothing to copy
  EXPECT_TRUE(a.shares_map_with(b));
  // The first new name makes b take a map of its own, so a neither sees "new" nor changes in size.
  b.intern("new");
  EXPECT_FALSE(a.shares_map_with(b));
  EXPECT_FALSE(a.contains(InternedKey::from_name("new")));
  EXPECT_TRUE(b.contains(InternedKey::from_name("new")));
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 2u);
}

// The smallest writer that serialize() accepts: it needs only str(). The text is copied because
// the view does not own its characters.
struct NameWriter {
  std::vector<std::string> out;
  void str(std::string_view s) { out.emplace_back(s); }
};

TEST(InternerTest, SerializationUsesTheThreadsInterner) {
  StringInterner in;
  InternedKey k = in.intern("label");
  NameWriter w;
  try {
    k.serialize(w);
    ADD_FAILURE() << "serializing with no interner bound must fail";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "BUG: SERIALIZE_INTERNER not set during InternedKey serialization");
  }
  {
    // The interner is bound only while the guard lives, and the inner block ends it before the
    // null check that follows.
    SerializeInternerGuard guard(in);
    EXPECT_EQ(serialize_interner(), &in);
    k.serialize(w);
    // Key 1 was never interned, so writing it fails. Neither this call nor the unbound one above
    // may leave text behind, which the final comparison with a single "label" confirms.
    EXPECT_THROW(InternedKey(1).serialize(w), InternalError);
    // The binding is per thread.
    std::thread([] { EXPECT_EQ(serialize_interner(), nullptr); }).join();
  }
  EXPECT_EQ(serialize_interner(), nullptr);
  EXPECT_EQ(w.out, (std::vector<std::string>{"label"}));
}

TEST(InternerTest, ResolveKeysIter) {
  StringInterner in;
  absl::flat_hash_map<InternedKey, int, InternedKeyHash> counts;
  counts[in.intern("A")] = 1;
  counts[in.intern("B")] = 2;
  std::vector<std::pair<std::string, int>> seen;
  for (auto [name, n] : resolve_keys_iter(counts, in)) seen.emplace_back(name, n);
  // A hash map has no fixed order, so the pairs are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"A", 1}, {"B", 2}}));
}

}  // namespace
}  // namespace tovlex

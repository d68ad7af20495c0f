#include "engine/selection/selection_traverse.h"

#include <gtest/gtest.h>

#include "engine/graph/storage/type_index.h"

namespace tovlex {
namespace selection_traverse_test {

constexpr InternedKey kFrom = InternedKey::from_name("vf");
constexpr InternedKey kTo = InternedKey::from_name("vt");
constexpr InternedKey kFrom2 = InternedKey::from_name("start");
constexpr InternedKey kTo2 = InternedKey::from_name("end");

Value day(std::int32_t d) { return Value::date_time(Date{d}); }

TEST(TemporalFilter, TheFirstDeclaredPairTheEdgeCarriesDecides) {
  const std::vector<cypher::TemporalConfig> configs{{"vf", "vt"}, {"start", "end"}};
  const TemporalFilter at = TemporalFilter::at(Date{100}, configs);
  const TemporalFilter during = TemporalFilter::during(Date{100}, Date{200}, configs);
  struct Case {
    EdgeProperties props;
    bool at_passes;
    bool during_passes;
  };
  const Case cases[] = {
      {{}, true, true},  // no validity property at all
      {{{kFrom, day(101)}}, false, true},
      {{{kFrom, day(100)}, {kTo, day(100)}}, true, true},  // both bounds inclusive
      {{{kTo, day(99)}}, false, false},
      {{{kFrom, day(201)}}, false, false},
      {{{kTo, day(150)}}, true, true},
      // Values that are not dates restrict nothing.
      {{{kFrom, Value::string("2099-01-01")}}, true, true},
      {{{kFrom, Value::int64(500)}, {kTo, Value::null()}}, true, true},
      // The second pair decides only when the edge carries nothing of the first.
      {{{kFrom2, day(300)}}, false, false},
      {{{kTo, day(150)}, {kFrom2, day(300)}}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(at.accepts_edge(c.props), c.at_passes);
    EXPECT_EQ(during.accepts_edge(c.props), c.during_passes);
  }
  EXPECT_TRUE(TemporalFilter::at(Date{0}, {}).accepts_edge({{kTo, day(-5)}}));
}

// The three shapes the type index hands out come back as one plain list, in order.
TEST(NodeListToVec, EveryShapeFlattensInOrder) {
  const std::vector<std::uint8_t> bytes{7, 0, 0, 0, 1, 1, 0, 0, 9, 9};  // a torn last entry
  EXPECT_EQ(NodeList::packed(bytes).to_vec(), (std::vector<std::uint32_t>{7, 257}));
  const std::vector<std::uint32_t> a{1, 5};
  const std::vector<std::uint32_t> b{3};
  EXPECT_EQ(NodeList::chunks({a, b}).to_vec(), (std::vector<std::uint32_t>{1, 5, 3}));
  EXPECT_EQ(NodeList::plain(a).to_vec(), a);
}

}  // namespace selection_traverse_test
}  // namespace tovlex

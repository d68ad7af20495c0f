// One small graph for the node, relationship and result-row read tests: inline and columnar
// nodes, id and title aliases, spatial configurations, relationships with provenance stamps,
// stored nulls and a vacated slot.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_store.h"

namespace tovlex::cypher::read_fixture {

// A property named by plain text; add_inline and add_edge intern the name when they store it.
struct Prop {
  std::string name;
  Value value;
};

inline std::uint32_t add_inline(DirGraph& g, const std::string& type, Value id, Value title,
                                std::vector<Prop> props = {}) {
  const InternedKey type_key = g.interner.intern(type);
  InlineProps p;
  for (auto& kv : props) p.emplace(g.interner.intern(kv.name), std::move(kv.value));
  const std::uint32_t n = g.backend.add_node(
      NodeData::inline_node(std::move(id), std::move(title), type_key, std::move(p)));
  // The type index entry is written by hand after the backend has given the node its slot. The
  // columnar nodes below get no such entry and are reached by slot number.
  type_index_entry(g.type_indices, type).push_back(n);
  return n;
}

// Makes a relationship from s to t and returns its slot, which is also what a read of its "id"
// gives.
inline std::uint32_t add_edge(DirGraph& g, std::uint32_t s, std::uint32_t t,
                              const std::string& type, std::vector<Prop> props = {}) {
  std::vector<KeyValue> list;
  for (auto& kv : props) list.emplace_back(g.interner.intern(kv.name), std::move(kv.value));
  return g.backend.add_edge(s, t, EdgeData(g.interner.intern(type), std::move(list)));
}

// The constructor builds the whole graph, and the fields keep the slot numbers through which tests
// address its nodes and relationships.
struct ReadGraph {
  DirGraph g;
  // Person (id alias person_id, title alias full_name).
  std::uint32_t ann = 0, bee = 0, anon = 0;
  // A type with no aliases, metadata or spatial keys.
  std::uint32_t pet = 0;
  // Columnar City (its record keeps no id or title) and Depot (a stored key without a name).
  std::uint32_t oslo = 0, untitled_city = 0, depot = 0;
  // Place: location, geometry, point "home", shapes "area" and "zone"; Site: a shape named
  // "location" behind an unusable location.
  std::uint32_t berlin = 0, int_coords = 0, text_lon = 0, site = 0;
  // Slot of a Person that is added and then removed, for reads and walks that start from a vacant
  // node.
  std::uint32_t deleted_node = 0;
  // Relationships; `gone` was removed and its slot is vacant.
  std::uint32_t knows = 0, nulls = 0, gone = 0, lives = 0;

  ReadGraph() {
    g.id_field_aliases_mut()["Person"] = "person_id";
    g.title_field_aliases_mut()["Person"] = "full_name";
    ann = add_inline(g, "Person", Value::string("p-ann"), Value::string("Ann"),
                     {{"age", Value::int64(30)}, {"git_sha", Value::string("x")}});
    // The stored "type" and "name" share their names with built-in fields, and "Beatrice" differs
    // from the title "Bee", so a result shows which source was read. The integer id contrasts with
    // the text id of ann.
    bee = add_inline(g, "Person", Value::int64(7), Value::string("Bee"),
                     {{"type", Value::string("vip")}, {"name", Value::string("Beatrice")}});
    anon = add_inline(g, "Person", Value::null(), Value::null(), {{"age", Value::int64(1)}});
    // "Zeta" sorts before "alpha" by byte value but after it when case is ignored, so the order of
    // listed keys shows which comparison is used.
    pet = add_inline(g, "Pet", Value::string("rex"), Value::string("Rex"),
                     {{"age", Value::int64(3)},
                      {"name", Value::string("Rexy")},
                      {"Zeta", Value::int64(1)},
                      {"alpha", Value::int64(2)}});

    const InternedKey city = g.interner.intern("City");
    const InternedKey pop = g.interner.intern("pop");
    auto store = make_arc<ColumnStore>();
    ColumnStore& s = *store.get_mut();
    // Id, title and row are pushed once per record, in step, so that all three line up at the same
    // index.
    s.push_id(Value::string("c0"));
    s.push_title(Value::string("Oslo"));
    std::vector<KeyValue> r0{{pop, Value::int64(700000)}};
    s.push_row(r0);
    s.push_id(Value::string("c1"));
    // A Null is pushed rather than nothing, since a skipped title would shift the titles of later
    // records.
    s.push_title(Value::null());
    std::vector<KeyValue> r1{{pop, Value::int64(5)}};
    s.push_row(r1);
    g.backend.insert_column_store(city, store);
    // The second argument is the row in the store: 0 is Oslo, 1 the City with a Null title.
    oslo = g.backend.add_node(NodeData::columnar(city, 0));
    untitled_city = g.backend.add_node(NodeData::columnar(city, 1));
    // The metadata declares "label" and "name" although the rows store only "pop", so these names
    // are known to the type but have no stored value.
    g.node_type_metadata_mut()["City"] = {{"label", "string"}, {"name", "string"}, {"pop", "int64"}};

    // "hidden" is deliberately never interned.
    const InternedKey depot_type = g.interner.intern("Depot");
    auto depot_store = make_arc<ColumnStore>();
    ColumnStore& d = *depot_store.get_mut();
    d.push_id(Value::string("d0"));
    d.push_title(Value::string("Main depot"));
    // from_name makes a key without registering its text, so the value is stored while the
    // interner cannot turn its key back into a name.
    std::vector<KeyValue> d0{{pop, Value::int64(9)},
                             {InternedKey::from_name("hidden"), Value::string("h")}};
    d.push_row(d0);
    g.backend.insert_column_store(depot_type, depot_store);
    depot = g.backend.add_node(NodeData::columnar(depot_type, 0));
    g.node_type_metadata_mut()["Depot"] = {{"hidden", "string"}, {"pop", "int64"}};

    SpatialConfig place;
    place.location = TypePropertyKey{"lat", "lon"};
    place.geometry = "wkt";
    place.points["home"] = TypePropertyKey{"hlat", "hlon"};
    place.shapes["area"] = "area_wkt";
    place.shapes["zone"] = "zone_wkt";
    g.spatial_configs["Place"] = place;
    // WKT puts x first, so the point reads 13.4 52.5 for lat 52.5 and lon 13.4. There is no
    // "zone_wkt" here, which leaves the configured shape "zone" without a value.
    berlin = add_inline(g, "Place", Value::string("ber"), Value::string("Berlin"),
                        {{"lat", Value::float64(52.5)},
                         {"lon", Value::float64(13.4)},
                         {"wkt", Value::string("POINT (13.4 52.5)")},
                         {"hlat", Value::float64(1.5)},
                         {"hlon", Value::float64(2.5)},
                         {"area_wkt", Value::string("POLYGON ((0 0, 1 0, 1 1, 0 0))")}});
    // Integer coordinates, to be told apart from the text longitude of the next node, which looks
    // like a number but is a string.
    int_coords = add_inline(g, "Place", Value::string("int"), Value::null(),
                            {{"lat", Value::int64(52)}, {"lon", Value::int64(13)}});
    text_lon = add_inline(g, "Place", Value::string("txt"), Value::null(),
                          {{"lat", Value::float64(52.5)}, {"lon", Value::string("13.4")}});
    SpatialConfig site_config;
    site_config.location = TypePropertyKey{"lat", "lon"};
    site_config.shapes["location"] = "loc_wkt";
    g.spatial_configs["Site"] = site_config;
    // Has neither "lat" nor "lon", so the configured location has nothing to read and "loc_wkt" is
    // the only spatial value.
    site = add_inline(g, "Site", Value::string("s"), Value::null(),
                      {{"loc_wkt", Value::string("POLYGON ((2 2, 3 2, 3 3, 2 2))")}});

    deleted_node = add_inline(g, "Person", Value::string("gone"), Value::null());

    // "weight" and "since" are ordinary properties. The other three are provenance stamps, left
    // out of a whole relationship value but still readable by name.
    knows = add_edge(g, ann, bee, "KNOWS",
                     {{"weight", Value::float64(2.5)},
                      {"since", Value::int64(2001)},
                      {"git_sha", Value::string("abc")},
                      {"modified_by", Value::string("me")},
                      {"updated_at", Value::string("2024-01-01")}});
    // The stored Null under "type" must not hide the built-in type KNOWS, while the one under
    // "weight" simply reads as Null.
    nulls = add_edge(g, bee, ann, "KNOWS", {{"type", Value::null()}, {"weight", Value::null()}});
    gone = add_edge(g, bee, bee, "LIKES");
    lives = add_edge(g, ann, oslo, "LIVES_IN", {{"note", Value::string("near the fjord")}});
    // Removals come last because a later add could take a vacated slot, and `gone` would then name
    // a live relationship.
    g.backend.remove_edge(gone);
    g.backend.remove_node(deleted_node);
  }

  // The lookup is dereferenced without a check, so n must be a slot that holds a node;
  // deleted_node does not qualify.
  NodeView view(std::uint32_t n) const { return *g.backend.node_view(n); }
};

}  // namespace tovlex::cypher::read_fixture

// Reading compute steps. A step is buffered whole first, because its "op" member may follow
// the fields it selects; the fields are then read from the buffer. Failures found in the buffer
// are reported where the judged value ended in the file.
#include <fmt/format.h>

#include "engine/blueprint/document/compute_ops.h"
#include "engine/blueprint/document/json_content.h"
#include "engine/formats/json/json_reader.h"

namespace tovlex::blueprint {

namespace {

// Typed access to buffered content for one compute step. Failures raised through it are reported
// at a single offset, which deserialize sets to the end of the whole step, so a bad nested link is
// reported there too. It keeps a reference to the reader and must not outlive it.
class ContentFields {
 public:
  ContentFields(JsonReader& r, std::size_t fail_at) : r_(r), at_(fail_at) {}

  [[noreturn]] void fail(std::string message) const { r_.fail_at_offset(at_, std::move(message)); }
  // Like fail, this does not return, so the checks below can go on to use the value without an
  // else branch.
  [[noreturn]] void invalid_type(const Content& c, std::string_view expected) const {
    fail(fmt::format("invalid type: {}, expected {}", describe_content(c), expected));
  }

  std::string text(const Content& c) const {
    if (c.kind != Content::Kind::String) invalid_type(c, "a string");
    return c.s;
  }
  // Null counts as absent here, while text() rejects it. Fields with a non-optional default, such
  // as the calendar's type, go through text(), so they may be left out but not set to null.
  std::optional<std::string> optional_text(const Content& c) const {
    if (c.kind == Content::Kind::Null) return std::nullopt;
    return text(c);
  }
  std::vector<std::string> text_list(const Content& c) const {
    if (c.kind != Content::Kind::Seq) invalid_type(c, "a sequence");
    std::vector<std::string> out;
    // An empty list is accepted and gives an empty vector; one element that is not a string fails
    // the whole list.
    for (const Content& e : c.seq) out.push_back(text(e));
    return out;
  }
  TextOrderedMap text_map(const Content& c) const {
    if (c.kind != Content::Kind::Map) invalid_type(c, "a map");
    TextOrderedMap out;
    // Repeated keys are not an error in a map of names: the last value wins, unlike repeated
    // record fields, which record() rejects.
    for (const auto& [k, v] : c.map) out.insert_or_assign(k, text(v));
    return out;
  }

  // A record held as an object (unknown members skipped) or as a list of its field values.
  // `required[i]` marks the fields without a default; read(i, value) reads field i.
  template <class Read>
  void record(const Content& c, std::string_view expect_name, std::size_t n_fields,
              std::initializer_list<std::string_view> names, std::initializer_list<bool> required,
              Read&& read) const {
    // Both lists are walked through plain pointers up to n_fields, so each must hold exactly
    // n_fields entries in the same order as the indices that read() handles.
    const std::string_view* name_at = names.begin();
    const bool* req = required.begin();
    if (c.kind == Content::Kind::Map) {
      std::vector<bool> seen(n_fields, false);
      for (const auto& [k, v] : c.map) {
        std::size_t i = 0;
        while (i < n_fields && name_at[i] != k) ++i;
        // Unknown members are dropped before the repeat check, so they may occur more than once.
        if (i == n_fields) continue;
        // The repeat is caught before its value is read, so the message names the duplicate even
        // if the second value also has the wrong type.
        if (seen[i]) fail(fmt::format("duplicate field `{}`", name_at[i]));
        seen[i] = true;
        read(i, v);
      }
      // Missing fields can only be judged once all members have been seen. They are reported in
      // declaration order: a chain without group_by and edge names group_by.
      for (std::size_t i = 0; i < n_fields; ++i)
        if (req[i] && !seen[i]) fail(fmt::format("missing field `{}`", name_at[i]));
      return;
    }
    if (c.kind == Content::Kind::Seq) {
      std::string expected = fmt::format("{} with {} elements", expect_name, n_fields);
      // Surplus elements are refused before any field is read, so this error comes ahead of type
      // errors in the elements.
      if (c.seq.size() > n_fields)
        fail(fmt::format("invalid length {}, expected {} elements in sequence", c.seq.size(),
                         n_fields));
      // Elements match fields by position, so a field with a default can be left out only at the
      // end of the list. A calendar in list form must give its type in order to reach start.
      for (std::size_t i = 0; i < n_fields; ++i) {
        if (i < c.seq.size()) {
          read(i, c.seq[i]);
        } else if (req[i]) {
          // For example, ["filter", "Well"] leaves ["Well"] after the tag. Field 0 is read, field
          // 1 (`where`) is required and absent, and the message is "invalid length 1, expected
          // struct variant ComputeOp::Filter with 3 elements".
          fail(fmt::format("invalid length {}, expected {}", i, expected));
        }
      }
      return;
    }
    invalid_type(c, expect_name);
  }

 private:
  JsonReader& r_;
  std::size_t at_;
};

// A link may itself be an object or a list, as record() takes both: ["Well"] sets `from` and
// leaves the two optional texts empty.
CalendarLink read_link(const ContentFields& f, const Content& c) {
  CalendarLink link;
  f.record(c, "struct CalendarLink", 3, {"from", "date_col", "edge"}, {true, false, false},
           [&](std::size_t i, const Content& v) {
             switch (i) {
               case 0: link.from = f.text(v); break;
               case 1: link.date_col = f.optional_text(v); break;
               case 2: link.edge = f.optional_text(v); break;
             }
           });
  return link;
}

AggregateEdge read_aggregate_edge(const ContentFields& f, const Content& c) {
  AggregateEdge edge;
  f.record(c, "struct AggregateEdge", 3, {"to", "fk", "edge"}, {true, false, false},
           [&](std::size_t i, const Content& v) {
             switch (i) {
               case 0: edge.to = f.text(v); break;
               case 1: edge.fk = f.optional_text(v); break;
               case 2: edge.edge = f.optional_text(v); break;
             }
           });
  return edge;
}

// The fields of variant `index` from `c` (an object without its "op" member, or the list after
// the tag).
ComputeOp read_variant(const ContentFields& f, std::size_t index, const Content& c) {
  ComputeOp op;
  // The case numbers are the positions in kComputeOpNames. Each case fills a local record and then
  // assigns it to the variant, which selects the alternative by type. The variant's type list must
  // therefore keep the same order, or op_name() would report another step's name.
  switch (index) {
    case 0: {
      ComputeOp::Derive d;
      f.record(c, "struct variant ComputeOp::Derive", 2, {"from", "set"}, {true, true},
               [&](std::size_t i, const Content& v) {
                 if (i == 0) d.from = f.text(v);
                 else d.set = f.text_map(v);
               });
      op.op = std::move(d);
      break;
    }
    case 1: {
      ComputeOp::Filter d;
      f.record(c, "struct variant ComputeOp::Filter", 3, {"from", "where", "into"},
               {true, true, false}, [&](std::size_t i, const Content& v) {
                 switch (i) {
                   case 0: d.from = f.text(v); break;
                   case 1: d.where = f.text(v); break;
                   case 2: d.into = f.optional_text(v); break;
                 }
               });
      op.op = std::move(d);
      break;
    }
    case 2: {
      ComputeOp::Chain d;
      f.record(c, "struct variant ComputeOp::Chain", 4, {"from", "group_by", "order_by", "edge"},
               {true, true, true, true}, [&](std::size_t i, const Content& v) {
                 switch (i) {
                   case 0: d.from = f.text(v); break;
                   case 1: d.group_by = f.text_list(v); break;
                   case 2: d.order_by = f.text(v); break;
                   case 3: d.edge = f.text(v); break;
                 }
               });
      op.op = std::move(d);
      break;
    }
    case 3: {
      ComputeOp::Calendar d;
      // The names, the required flags and the cases below are three parallel lists; a new field
      // needs an entry at the same position in each, and the count raised.
      f.record(c, "struct variant ComputeOp::Calendar", 8,
               {"type", "start", "end", "next_edge", "in_month_edge", "in_quarter_edge",
                "in_year_edge", "links"},
               {false, true, true, false, false, false, false, false},
               [&](std::size_t i, const Content& v) {
                 switch (i) {
                   case 0: d.type = f.text(v); break;
                   case 1: d.start = f.text(v); break;
                   case 2: d.end = f.text(v); break;
                   case 3: d.next_edge = f.text(v); break;
                   case 4: d.in_month_edge = f.optional_text(v); break;
                   case 5: d.in_quarter_edge = f.optional_text(v); break;
                   case 6: d.in_year_edge = f.optional_text(v); break;
                   case 7:
                     // The kind is checked by hand because the elements are records, which
                     // text_list cannot read. An absent `links` leaves the vector empty, but null
                     // fails here.
                     if (v.kind != Content::Kind::Seq) f.invalid_type(v, "a sequence");
                     for (const Content& e : v.seq) d.links.push_back(read_link(f, e));
                     break;
                 }
               });
      op.op = std::move(d);
      break;
    }
    // Only index 4, aggregate, arrives here, since read_tag returns nothing above the last name.
    default: {
      ComputeOp::Aggregate d;
      f.record(c, "struct variant ComputeOp::Aggregate", 5,
               {"from", "group_by", "into", "agg", "edges"}, {true, true, true, true, false},
               [&](std::size_t i, const Content& v) {
                 switch (i) {
                   case 0: d.from = f.text(v); break;
                   case 1: d.group_by = f.text_list(v); break;
                   case 2: d.into = f.text(v); break;
                   case 3: d.agg = f.text_map(v); break;
                   case 4:
                     if (v.kind != Content::Kind::Seq) f.invalid_type(v, "a sequence");
                     for (const Content& e : v.seq) d.edges.push_back(read_aggregate_edge(f, e));
                     break;
                 }
               });
      op.op = std::move(d);
      break;
    }
  }
  return op;
}

// Failures of the tag are placed at the end of the tag itself rather than at the end of the step,
// so they point closer to the cause.
std::size_t read_tag(JsonReader& r, const Content& tag) {
  if (tag.kind != Content::Kind::String)
    r.fail_at_offset(tag.end, fmt::format("invalid type: {}, expected variant identifier",
                                          describe_content(tag)));
  auto index = ComputeOp::variant_from_name(tag.s);
  if (!index) r.fail_at_offset(tag.end, unknown_variant_message(tag.s, kComputeOpNames));
  return *index;
}

}  // namespace

ComputeOp ComputeOp::deserialize(JsonReader& r) {
  Content c = read_content(r);
  ContentFields fields(r, c.end);
  if (c.kind == Content::Kind::Map) {
    std::optional<std::size_t> index;
    // The other members are moved over in document order with repeats kept, so record() can still
    // find duplicate fields. "op" itself is left out.
    Content rest;
    rest.kind = Content::Kind::Map;
    for (auto& member : c.map) {
      if (member.first == "op") {
        // Checked before the second tag is read, so a second "op" is a duplicate even when it is
        // equal to the first or is no valid name.
        if (index) r.fail_at_offset(member.second.end, "duplicate field `op`");
        index = read_tag(r, member.second);
      } else {
        rest.map.push_back(std::move(member));
      }
    }
    // Reported only after the whole object is searched, because "op" may be the last member.
    if (!index) fields.fail("missing field `op`");
    return read_variant(fields, *index, rest);
  }
  if (c.kind == Content::Kind::Seq) {
    // This check also guards front() and begin() + 1 below, which need at least one element.
    if (c.seq.empty()) fields.fail("missing field `op`");
    std::size_t index = read_tag(r, c.seq.front());
    Content rest;
    rest.kind = Content::Kind::Seq;
    // Dropping the tag makes list positions start at field 0, as record() expects.
    rest.seq.assign(std::make_move_iterator(c.seq.begin() + 1), std::make_move_iterator(c.seq.end()));
    return read_variant(fields, index, rest);
  }
  // Scalars and null end here. The call does not return, so no result is needed after it.
  fields.invalid_type(c, "internally tagged enum ComputeOp");
}

}  // namespace tovlex::blueprint

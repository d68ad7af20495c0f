// Relationships from blueprint tables: foreign-key columns of a node declaration (and the
// implicit link of a sub-node to its parent), junction tables, and the ids that manual node
// types get from the foreign keys pointing at them.
//
// Every builder prepares edge frames (a source id column, a target id column, property
// columns) and hands each one to `fk::write_edge_frame`, the one path to the graph's
// relationship writer. That call never fails: a refused frame, skipped rows and vivified stub
// endpoints become lines of the build report, and the count it returns is what the caller adds
// to the relationship type's input rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/blueprint/build/spec_entry.h"
#include "engine/blueprint/typing/infer.h"
#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/hashing.h"

namespace tovlex::blueprint::fk {

// Whether the relationship writer may take the type as new to the graph (and skip looking for
// stored relationships): off, on, or decided by the writer at the time of the call.
enum class FreshTypeHint : std::uint8_t { Off = 0, On = 1, Automatic = 2 };

// Which id columns of an edge frame hold a kind the blueprint declares for their key column.
// Such a column's cells name the nodes keyed by them as they stand and no others (a text "007"
// is not the node 7, nor "TRUE" the node true), and a cell that names none makes a stub keyed
// by the same value. An undeclared column's cells are also looked up in their other readings
// (see naming_of), as the kind of such a column is only a guess from its cells — but for an
// endpoint type whose ids the blueprint declares text (`*_text_ids`): those are all texts, so an
// undeclared key names one by its text, and makes its stub by that text when it names none.
struct DeclaredKeys {
  bool source = false;
  bool target = false;
  bool source_text_ids = false;
  bool target_text_ids = false;
};

// Whether the blueprint declares the ids of node type `type` text: the `properties` of its
// specification in `jobs` give its id column the type string.
bool ids_declared_text(const JobList& jobs, std::string_view type);

// Writes one edge frame as relationships of `relationship_type` and returns the number written
// (created plus updated; 0 when the writer refused the frame). Never fails.
std::uint64_t write_edge_frame(DirGraph& graph, DataFrame frame, std::string_view relationship_type,
                               std::string_view source_type, std::string_view source_id_column,
                               std::string_view target_type, std::string_view target_id_column,
                               BuildReport& report, FreshTypeHint hint, DeclaredKeys declared);

// One frame written in parts, each with its own hint, in order; the report lines sum the parts,
// as if the frame had been written at once. A refused part is reported and the others still go.
std::uint64_t write_edge_frame_parts(DirGraph& graph,
                                     std::vector<std::pair<DataFrame, FreshTypeHint>> parts,
                                     std::string_view relationship_type,
                                     std::string_view source_type,
                                     std::string_view source_id_column,
                                     std::string_view target_type,
                                     std::string_view target_id_column, BuildReport& report,
                                     DeclaredKeys declared);

// The checked property settings of one foreign-key edge.
struct EdgePropertySpec {
  std::vector<std::string> properties;  // in order, each once
  TextOrderedMap property_types;        // known type names only
  TextOrderedMap rename;                // column -> property name
  // Target ids written as text are trimmed: set for an edge to a manual type, whose nodes were
  // made from the trimmed ids, so that " 10 " reaches the node 10 instead of a stub " 10 ".
  bool trim_target_ids = false;
  // The type names the blueprint declares for the pk and fk columns (see declared_key_types).
  TextOrderedMap key_types;
};

// The type names the blueprint declares for the key columns of one foreign-key edge of `entry`:
// the pk column's in the node declaration's `properties` (none for "auto"), the fk column's in the
// edge's `property_types`, else in `properties`. Known type names only.
TextOrderedMap declared_key_types(const SpecEntry& entry, const FkEdge& edge,
                                  std::string_view pk_column);

// The declared foreign-key edges of a specification, then the link to its parent ("OF_" and
// the parent type upper-cased) unless an edge of that name is declared.
OrderedMap<FkEdge> edge_list(const SpecEntry& entry);

// The id column of the node declaration's rows: `pk`, "id" without one, "_{type}_id" for "auto".
std::string pk_column(const SpecEntry& entry);

// The frame's target id column: the fk column, or "_target_{fk}" when it is the pk column.
std::string target_column_name(const FkEdge& edge, std::string_view pk_column);

std::variant<EdgePropertySpec, std::string> prepare_edge_properties(std::string_view edge_name,
                                                                    std::string_view node_type,
                                                                    const FkEdge& edge,
                                                                    std::string_view pk_column);

struct EdgeFrame {
  std::string target_column;
  DataFrame frame;
  std::vector<std::string> missing_properties;
  DeclaredKeys declared;
};

// Nothing (no row has an fk value), the frame, or the message of a column it could not build.
using EdgeFrameResult = std::variant<std::monostate, EdgeFrame, std::string>;

// The frame of one edge over one table: a row per fk value. Id columns take the kind
// `spec.key_types` declares for their name, else the kind `id_types` gives it (when given and
// named), else Int64 when every value is whole, else String.
// `wide_by_vote`: the property columns typed text by votes over the whole input for their
// integers past the 64-bit range (see infer_columns), whose such cells are then noted.
EdgeFrameResult build_edge_frame(const RowTable& table, const std::string& pk_column,
                                 std::size_t pk_index, const std::string& fk_column,
                                 std::size_t fk_index, const EdgePropertySpec& spec,
                                 const OrderedMap<ColumnKind>* id_types,
                                 std::vector<typing::ListCellWarning>& notes,
                                 const std::vector<std::string>* wide_by_vote = nullptr);

// Adds an id column of `kind` (Int64 or String) from optional texts.
std::optional<std::string> add_id_column(DataFrame& frame, std::string name,
                                         const std::vector<std::optional<std::string_view>>& cells,
                                         ColumnKind kind);

// Whether an integer key cell is written other than as its integer's digits ("01", "+5"; not
// "7.0", the way a number column with gaps is often written): such a cell names the node keyed
// by its text as it is written, and only when no node has that key, the node of its integer.
bool written_otherwise(std::string_view cell);

// Adds a column of keys that point at nodes (a foreign key, a junction's source or target):
// an Int64 column unless one cell is written otherwise, which makes the column its texts (a text
// cell finds the node of its integer when no node is keyed by the text itself).
std::optional<std::string> add_reference_column(
    DataFrame& frame, std::string name, const std::vector<std::optional<std::string_view>>& cells,
    ColumnKind kind);

// The frame with its key column `name` replaced by the texts of `table`'s column `column` (row
// for row, the cells its kind read): an Int64 column when one of its cells is written otherwise;
// with `voted` (the column's kind came from the votes of its cells, not from a declaration) a
// Float64 or Boolean column too, so that the writer looks each key up as written first (a text
// key "2.5" or "TRUE") and then as the value it reads as. Unchanged else.
DataFrame keep_written_keys(DataFrame frame, std::string_view name, const RowTable& table,
                            std::size_t column, bool voted);

// How an id names a node of a type: as it stands, only in its other reading (a text cell read
// as the number or truth value it spells, an integer as its digits), or not at all. The edge
// writer looks every key up this way.
enum class Naming : std::uint8_t { None, AsItStands, OtherReading };
// `declared`: the id is a cell of a key column of a declared kind, which has no other reading.
Naming naming_of(const DirGraph& graph, std::string_view type, const Value& id, bool declared);

// One prepared frame of a specification, waiting to be written.
struct EdgeGroup {
  std::string relationship_type;
  std::string target_type;
  std::string target_column;
  DataFrame frame;
  DeclaredKeys declared;
};

struct FkSpecResult {
  std::string node_type;
  std::string pk_column;
  std::vector<EdgeGroup> groups;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // A key column the table lacks: the build stops with it instead of leaving the relationship
  // out.
  std::optional<std::string> stop;
};

// The message of a key column (`role`: "FK column", "pk column", "source_fk column", ...) that
// the table of `label` ("[P] edge E") lacks; it stops the build.
std::string missing_key_column(std::string_view label, std::string_view role,
                               std::string_view column, const std::vector<std::string>& columns);

// Prepares the specifications read whole, in parallel; one result per specification that has
// edges and a loadable input, in list order. Reads no graph.
std::vector<FkSpecResult> build_fk_edges_parallel(const JobList& jobs, const InputsMap& inputs,
                                                  BuildCache& cache,
                                                  const std::vector<std::string>& manual_types);

// Builds and writes the edges of one streamed specification chunk by chunk; the message when
// its input cannot be found or read.
// `jobs`: every specification of the build, for the kinds their ids are declared.
std::optional<std::string> build_fk_edges(DirGraph& graph, const SpecEntry& entry,
                                          const InputsMap& inputs,
                                          const TypedColumnCache& typed_columns,
                                          const std::vector<std::string>& manual_types,
                                          const JobList& jobs, BuildReport& report);

}  // namespace tovlex::blueprint::fk

namespace tovlex::blueprint::junction {

// Rows per junction chunk (TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE, default 100000; 0 reads one
// row at a time rather than nothing).
std::uint64_t chunk_size();

// Builds one junction edge set of `owner`; everything it has to say goes to the report, but
// for a junction table that is there and cannot be read: that message stops the build.
std::optional<std::string> build_junction_edges(DirGraph& graph, const SpecEntry& owner,
                                                const std::string& relationship_type,
                                                const JunctionEdge& edge, const InputsMap& inputs,
                                                std::uint64_t chunk_rows, BuildReport& report);

// The junction tables opened (their column types settled, which may take a pass over every row)
// on a thread of their own while the phases before the junction phase run. Only a table that
// is a file read by nothing else is opened ahead, so no other reader shares its input; the
// junction phase takes each as it comes to it, with what its opening had to report, and opens
// the others itself. Destruction waits for an opening still running.
class OpenAhead {
 public:
  OpenAhead(const JobList& jobs, const InputsMap& inputs, std::uint64_t chunk_rows);
  ~OpenAhead();
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovlex::blueprint::junction

namespace tovlex::blueprint::manual {

// The distinct id texts of one manual type, in the order they were first met (so that a build
// creates its manual nodes in the same order every time).
class IdSet {
 public:
  std::vector<std::string> order;
  void add(std::string_view id);
  // Adds the trimmed, non-blank cells of column `c` in row order.
  void add_column(const RowTable& table, std::size_t c);

 private:
  // The ids are found by a keyed hash of their text (they come from the input), in tables
  // picked by the hash's top bits: the rows of a large column are looked up a table per task.
  static constexpr unsigned kGroupBits = 5;
  struct Slot {
    std::uint64_t print = 0;  // 0: free
    std::uint64_t at = 0;     // index in `order`, or a row of the column being added
  };
  struct Group {
    std::vector<Slot> slots;
    std::size_t used = 0;
  };
  std::uint64_t print(std::string_view id) const;
  Slot& insert(Group& g, std::uint64_t print, std::uint64_t at);
  // The tables made again from `order` alone.
  void reindex();
  SipStringHash hash_;
  std::vector<Group> groups_;
};

// Manual node type -> the ids that point at it.
using IdsByType = std::unordered_map<std::string, IdSet>;

// Adds the trimmed, non-blank cells of every column named by a pair (column, manual type) to
// that type's set; a column the table lacks adds nothing.
void collect_node_ids(const RowTable& table,
                      const std::vector<std::pair<std::string, std::string>>& pairs,
                      IdsByType& ids);

}  // namespace tovlex::blueprint::manual

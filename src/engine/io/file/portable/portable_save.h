// Saving a graph as one portable graph file.
//
// Every section is encoded and compressed in memory first; only then is the file written, in
// one pass, to a temporary sibling of the target that replaces it by an atomic rename (see
// DurableFile). A failure at any point leaves the target as it was and no temporary file
// behind. Saving the same graph twice gives the same bytes.
#pragma once

#include "engine/io/file/portable/graph_records.h"

#include <optional>
#include <string>

#include "engine/io/file/portable/portable_format.h"

namespace tovlex::graph_file {

// The secondary-label payload: "TVXSLBL1", version 1 (u32), the label count (u32), then per
// label in ascending byte order of its name: name length (u32), name, node count (u32) and the
// node indices (u32 each, ascending). Nothing when the graph uses no labels or has none.
std::optional<Bytes> encode_secondary_labels(const DirGraph& g);

// Where a built image goes: a file (the checkpoint the graph's state names from then on) or bytes
// handed to the caller (a checkpoint of the state too, named only while no file names it).
enum class ImageUse : std::uint8_t { File, Bytes };

// The whole file of `g`, ready to be written. A disk-mode graph has no portable form and is
// refused (invalid input); a fork is saved as the graph it shows. Refuses a column store key
// the interner cannot name (invalid data), and codec failures as I/O errors of kind other.
PortableImage build_portable_image(const DirGraph& g, ImageUse use = ImageUse::File);

// What a save records on the graph before it writes: the graph is made writable (copied when
// shared) and records this library's version and format version.
DirGraph& stamp_before_save(Arc<DirGraph>& slot);

// Writes the portable file of `g` to `path` (see the file comment). With `fsync`, the file and
// its directory reach stable storage before this returns.
void write_portable(const DirGraph& g, const std::string& path, bool fsync,
                    std::function<void(const struct stat*)> check_displaced = {});

// Stamps the graph, then writes it. Every failure is thrown as an EngineError.
// `check_displaced`: a file saved as one file replaces only the file it accepts at the path
// (see DurableWriteOptions).
void save_to_path(Arc<DirGraph>& slot, const std::string& path, bool fsync = true,
                  std::function<void(const struct stat*)> check_displaced = {});

// The bytes a save would write, after the same stamp.
Bytes save_to_bytes(Arc<DirGraph>& slot);

}  // namespace tovlex::graph_file

#include "engine/io/file/portable/portable_save.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/schema/relationship_embedding_section.h"
#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/io/file/portable/column_section_writer.h"
#include "engine/io/file/portable/graph_assembly.h"
#include "engine/io/file/portable/index_sections.h"
#include "engine/io/file/portable/save_metadata.h"
#include "engine/io/file/portable/saved_state_check.h"
#include "engine/io/file/portable/topology_section.h"
#include "engine/formats/sections/section_codecs.h"
#include "engine/io/file/writer_lease.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/util/durable_file.h"
#include "engine/util/stop_scope.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {

namespace {

constexpr std::string_view kLabelSectionMagic = "TVXSLBL1";

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The topology of the backend, seen through any capture wrapper.
Bytes encode_topology(const DirGraph& g) {
  const GraphBackend& in = g.backend.innermost();
  if (const MemoryGraph* m = in.as_memory()) return encode_topology_section(m->graph, g.interner);
  if (const MappedGraph* m = in.as_mapped()) return encode_topology_section(m->graph, g.interner);
  if (in.as_forked() != nullptr) {
    MemoryGraph flat = in.materialize_for_save();
    return encode_topology_section(flat.graph, g.interner);
  }
  throw EngineError::file_io(
      "a disk-mode graph has no portable form: save it to its directory instead",
      IoKind::InvalidInput);
}

// A codec failure while encoding a section ends the save as an I/O error with the codec's text.
template <class Encode>
Bytes encode_or_io_error(Encode&& encode) {
  try {
    return encode();
  } catch (const binary_codec::BinaryCodecError& e) {
    throw EngineError::file_io(e.text(), IoKind::Other);
  }
}

}  // namespace

std::optional<Bytes> encode_secondary_labels(const DirGraph& g) {
  if (!g.has_labels || g.secondary_labels.empty()) return std::nullopt;
  std::vector<std::pair<const std::string*, const std::vector<std::uint32_t>*>> entries;
  entries.reserve(g.secondary_labels.size());
  for (const auto& [key, nodes] : g.secondary_labels)
    entries.emplace_back(&g.interner.resolve(key), &nodes);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });

  Bytes out(kLabelSectionMagic.begin(), kLabelSectionMagic.end());
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  std::vector<std::uint32_t> sorted;
  for (const auto& [name, nodes] : entries) {
    put_u32(out, static_cast<std::uint32_t>(name->size()));
    out.insert(out.end(), name->begin(), name->end());
    sorted.assign(nodes->begin(), nodes->end());
    std::sort(sorted.begin(), sorted.end());
    put_u32(out, static_cast<std::uint32_t>(sorted.size()));
    for (std::uint32_t n : sorted) put_u32(out, n);
  }
  return out;
}

namespace {

// An image of `g`, the state it shows and the checkpoint name its head gives that state.
struct StateImage {
  PortableImage image;
  std::shared_ptr<const StateNode> state;
  std::optional<CheckpointName> name;
};

StateImage image_of_state(const DirGraph& g) {
  PortableSections sections;
  sections.topology = encode_topology(g);
  check_column_keys_registered(g);
  sections.columns = encode_column_sections(g);
  if (!g.node_embeddings.empty())
    sections[NamedSection::Embeddings] = compress_section(encode_or_io_error(
        [&] { return binary_codec::encode_embeddings(node_store_records(g.node_embeddings)); }));
  // Present only with relationship stores; the image then writes core data version 4.
  if (!g.edge_embeddings.empty())
    sections[NamedSection::EdgeEmbeddings] = compress_section(encode_or_io_error([&] {
      return binary_codec::encode_edge_embeddings(relationship_store_records(g.edge_embeddings));
    }));
  if (!g.node_timeseries.empty())
    sections[NamedSection::Timeseries] =
        compress_section(binary_codec::encode_timeseries_io(g.node_timeseries));
  if (std::optional<Bytes> labels = encode_secondary_labels(g))
    sections[NamedSection::SecondaryLabels] = compress_section(*labels);
  if (std::optional<Bytes> vectors = encode_hnsw_section(g))
    sections[NamedSection::VectorIndex] = compress_section(*vectors);
  if (std::optional<Bytes> texts = encode_node_text_indexes(g))
    sections[NamedSection::TextIndex] = compress_section(*texts);
  if (std::optional<Bytes> vectors = encode_hnsw_section_zstd(g))
    sections[NamedSection::EdgeVectorIndex] = std::move(*vectors);
  if (std::optional<Bytes> texts = encode_relationship_text_indexes(g))
    sections[NamedSection::EdgeTextIndex] = std::move(*texts);

  // The image fixes the core data version from the sections it is given.
  FileMetadata metadata = build_file_metadata(declared_file_metadata(g), g.storage_mode(),
                                              kCoreDataVersion);
  const std::shared_ptr<const StateNode> state = state_to_save(g, metadata);
  // Every head is named by what it holds, on its state's parent's name: a state saved again with
  // the same head is the same checkpoint, and one whose head differs (a durable save's stamp
  // beside bytes read before it) is another checkpoint of that state.
  const std::optional<StateId> parent =
      metadata.checkpoint_parent ? StateId::parse(*metadata.checkpoint_parent) : std::nullopt;
  PortableImage image = PortableImage::build(std::move(metadata), std::move(sections),
                                             CheckpointIdentity::Derived);
  std::optional<CheckpointName> name;
  if (const std::optional<StateId> id = StateId::parse(*image.metadata().checkpoint_id))
    name = CheckpointName{*id, parent};
  return StateImage{std::move(image), state, std::move(name)};
}

}  // namespace

PortableImage build_portable_image(const DirGraph& g, ImageUse use) {
  StateImage made = image_of_state(g);
  if (made.name) {
    if (use == ImageUse::File)
      made.state->name_checkpoint(*made.name);
    else
      made.state->note_checkpoint(*made.name);
  }
  return std::move(made.image);
}

DirGraph& stamp_before_save(Arc<DirGraph>& slot) {
  DirGraph& g = DirGraph::make_writable(slot);
  g.library_version = std::string(tovlex::kLibraryVersion);
  g.core_data_version = 6;
  return g;
}

void write_portable(const DirGraph& g, const std::string& path, bool fsync,
                    std::function<void(const struct stat*)> check_displaced) {
  // Everything is encoded before the temporary file exists: a graph that cannot be saved
  // leaves nothing on disk.
  StateImage made = image_of_state(g);
  stop_point();
  write_portable_file(path, made.image, fsync, std::move(check_displaced));
  // The state is named by the checkpoint only once a file holds it: a save that failed or was
  // stopped leaves the state named as it was.
  if (made.name) made.state->name_checkpoint(*made.name);
}

void save_to_path(Arc<DirGraph>& slot, const std::string& path, bool fsync,
                  std::function<void(const struct stat*)> check_displaced) {
  check_path_has_no_nul(path);
  DirGraph& g = stamp_before_save(slot);
  // A disk graph is saved as the next generation of its directory.
  if (g.backend.kind() == GraphBackend::Kind::Disk) {
    // Working directories that killed writers left in the target go first.
    remove_stale_working_dirs(path);
    if (auto failure = save_disk(g, path)) throw EngineError::file_io(std::move(*failure));
    return;
  }
  // The file is written beside its path and renamed over it, which a folder there refuses only
  // at the very end: it is refused first, naming what was being written.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw EngineError::file_io(
        fmt::format("cannot write the graph file '{}' (a memory or mapped graph is saved as "
                    "one file, and a folder is in its place; choose another path): {}",
                    path, std::strerror(EISDIR)),
        io_kind_from_errno(EISDIR));
  }
  // A save is one of the moments the column memory limit is checked.
  spill_if_over_limit(g);
  // Temporary files that killed saves left beside the target go first.
  remove_stale_save_temps(path);
  // The file is this state already, whole: it stays as it is.
  if (file_holds_state(g, path)) return;
  write_portable(g, path, fsync, std::move(check_displaced));
}

Bytes save_to_bytes(Arc<DirGraph>& slot) {
  return build_portable_image(stamp_before_save(slot), ImageUse::Bytes).to_bytes();
}

}  // namespace tovlex::graph_file

// The files notes refer to: which vault file a reference means, what media type a file has, and
// the build phase that turns referenced files into Image and Attachment nodes.
//
// A reference is only ever looked up among the files the walk listed, so no target, however it
// climbs or whatever it names, reaches a file outside the vault or one behind a symbolic link.
// References that find no single file become placeholder nodes and warnings, never failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "okf/build/pending_edges.h"
#include "okf/build/report.h"
#include "okf/failure.h"
#include "okf/note.h"
#include "okf/walk.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

class AttachmentIndex {
 public:
  explicit AttachmentIndex(const std::vector<WalkEntry>& entries);

  const WalkEntry* by_path(const std::string& rel_path) const;
  const std::vector<const WalkEntry*>* by_name(const std::string& name) const;
  bool empty() const noexcept { return paths_.empty(); }

 private:
  std::unordered_map<std::string, const WalkEntry*> paths_;
  std::unordered_map<std::string, std::vector<const WalkEntry*>> names_;
};

struct AttachmentResolution {
  enum class Kind { Resolved, Missing, Ambiguous };
  Kind kind = Kind::Missing;
  const WalkEntry* entry = nullptr;      // Resolved
  std::string root_path;                 // Missing and Ambiguous
  std::vector<std::string> candidates;   // Ambiguous: the paths sharing the name, in entry order
};

// The folder part of a note's path: before its last '/', empty at the root.
std::string_view note_folder(std::string_view rel_path);

// From the note's folder first (unless the target starts with '/'), then from the root, then by
// the file name alone when exactly one file bears it.
AttachmentResolution resolve_attachment(const AttachmentIndex& index, std::string_view folder,
                                        std::string_view target);

// The text after the last '.' of the file name, ASCII letters lower-cased; empty without one.
std::string attachment_extension(std::string_view path);
// The media type of a lower-case extension; "application/octet-stream" for any other.
std::string_view media_type_for_extension(std::string_view extension);
// "Image" for PNG, JPEG, GIF and WebP; "Attachment" for everything else.
std::string_view attachment_label(std::string_view media_type);

// The warning for a reference that found no single file.
std::string unresolved_attachment_text(const AttachmentResolution& resolution);

// The attachment phase: the Image and Attachment nodes of referenced files, placeholders for
// references that found none, and the HAS_IMAGE / HAS_ATTACHMENT edges. Does nothing unless the
// configuration keeps attachments.
std::variant<PendingEdges, Failure> attachments(DirGraph& graph,
                                                const std::vector<VaultNote>& notes,
                                                const std::vector<WalkEntry>& entries,
                                                bool keep_attachments, VaultReport& report);

}  // namespace tovlex::okf

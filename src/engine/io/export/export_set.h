// An export set: the files of one export into a folder (a CSV tree and the blueprint that names
// its files), written so that a reader of the folder finds the earlier set whole or the new one
// whole, never a mix of both.
//
// Writing. Every file of the set goes complete into a staging folder inside the export folder
// (".tovlex-export-{pid}-{n}", its files each synced), while the earlier set stays as it was: an
// export stopped, failed or killed there changes nothing a reader sees. The commit then, holding
// the folder's export lock (an exclusive flock on the folder), writes the commit note
// ".tovlex-export-commit" naming the staging folder and the set's files in the order they are
// moved (the document that names the others last), renames each file into its place, syncs the
// folders, and removes the note and the staging folder. A file whose place holds a symbolic link
// is written through it: the file the link names is replaced, the link stays. A FIFO, socket or
// device in a file's place (or named by a link there) is refused before anything is written.
//
// Reading. A reader holds the folder's lock shared while it reads (ExportSetReader), so a live
// commit is waited for. A commit note found then is one an export left that was killed while it
// moved its files: the files already moved (no longer in the staging folder) are of the new
// set, the others of the earlier one; unless none or all were moved the reader refuses the
// folder naming both. The next export into the folder finishes such a commit first (the staged
// files are complete), so the folder is whole again.
//
// A folder without a note (every export before this scheme, or one whose commit ended) reads as
// it is.
//
// Replacing. A file of the set whose place holds a file already is replaced only when the
// folder's mark (kExportMark, written after the files are moved) lists it as an export's;
// otherwise the commit is refused before anything moves, naming the files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/util/durable_file.h"

namespace tovlex {

// The mark an export leaves in its folder, written once its files are in place: the files of
// the folder exports wrote ({"files": [...]}). A file of the folder no mark lists is the user's,
// and an export never replaces it.
inline constexpr std::string_view kExportMark = ".tovlex-export.json";

// Refuses, naming them, the files of `files` (paths relative to `root`) that stand in `root`
// but that no earlier export's mark lists.
void refuse_replacing_unmarked(const std::string& root, const std::vector<std::string>& files);

class ExportSet {
 public:
  // Begins a set in the folder `root`, made if missing. Under the folder's lock it finishes the
  // commit a killed export left and removes the staging folders of exports no longer running.
  // Failures are thrown as file I/O errors naming the path.
  explicit ExportSet(std::string root);
  // A set not committed leaves nothing behind but the folders it made.
  ~ExportSet();
  ExportSet(const ExportSet&) = delete;
  ExportSet& operator=(const ExportSet&) = delete;

  // The staged file of `rel` (a "/"-separated path under the root, its folders made in the
  // staging folder): the caller writes and commits it, which places it in the staging folder.
  // Files are moved into the folder in the order they were staged. Throws, before anything is
  // written, for a place that holds (or links to) something other than a regular file.
  DurableFile stage(const std::string& rel);

  // Moves every staged file into its place (see the file comment). Waiting for the lock, and
  // the moment before the commit note is written, read the calling thread's stop flag; once the
  // note is being written the commit runs to its end.
  // Failures are thrown as file I/O errors; one after the note leaves the note, so readers
  // refuse the folder until the next export finishes the commit.
  void commit();

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string staging_name_;
  std::vector<std::string> files_;
  bool committed_ = false;
};

// A reader's hold on an export folder: the folder's lock, shared, for as long as the object
// lives. Throws an invalid-argument error naming the files when the folder holds parts of two
// sets; a folder that cannot be opened (missing, not a folder) is read without a hold.
class ExportSetReader {
 public:
  explicit ExportSetReader(const std::string& root);
  ~ExportSetReader();
  ExportSetReader(const ExportSetReader&) = delete;
  ExportSetReader& operator=(const ExportSetReader&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tovlex

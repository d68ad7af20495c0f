// The list of a disk generation's files, written into it beside metadata.json: by it a save
// tells that the directory's current generation is still, whole, the checkpoint a graph holds,
// and then writes nothing there.
//
// "generation_files.txt": the line "tovlex generation files 1", the line "checkpoint <id>" (the
// identity metadata.json names), then one line per regular file of the generation but
// metadata.json, this list and ".readers.lock": its size in bytes, one space and its path in the
// generation ('/'-separated), in ascending byte order of the paths. Generations written before
// it have no list; a save over them writes as before.
#pragma once

#include <string>

namespace tovlex {
class DirGraph;
}

namespace tovlex::disk {

inline constexpr const char* kGenerationFilesName = "generation_files.txt";

// The list of the stage at `stage_dir` (every file but metadata.json, which comes last) as the
// checkpoint `checkpoint_id`. Failures to list the stage are thrown as EngineError (I/O).
std::string generation_files_text(const std::string& stage_dir, const std::string& checkpoint_id);

// Whether the current generation of the disk graph directory `root` is the checkpoint of the
// state `g` shows now (the one it was opened from or last saved as, with no write since) and
// whole: the generation is the one the graph's disk part marks as holding its state (and its
// node slots and relationships are still exactly that generation's), its
// metadata.json and its list name that checkpoint, every file the list names is there with its
// size and no other file is, and the open found every index it holds usable. Anything it cannot
// read or tell answers false.
bool generation_holds_state(const DirGraph& g, const std::string& root) noexcept;

}  // namespace tovlex::disk

// The graph object and the saved metadata record: what the loaders and savers work between.
#pragma once

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/formats/records/file_metadata.h"

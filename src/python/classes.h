// The module's eight classes and the order of their method blocks.
//
// A file that implements a group of methods defines a MethodBlock and submits it with
//   TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kMyBlock, block_priority(BlockOrder::KgCore))
// and the file that defines a class's native contents binds them with
//   TOVLEX_CLASS_CONTENT(knowledge_graph_class, KnowledgeGraphHandle)
#pragma once

#include "python/binding/class_def.h"

namespace tovlex::py {

extern ClassDef knowledge_graph_class;
extern ClassDef vault_report_class;
extern ClassDef export_report_class;
extern ClassDef result_iter_class;
extern ClassDef result_view_class;
extern ClassDef transaction_class;
extern ClassDef frozen_graph_class;
extern ClassDef session_class;

// `obj` itself (borrowed) when it is a KnowledgeGraph (or a subtype); otherwise the TypeError
// "'{type}' object is not an instance of 'KnowledgeGraph'" noted with the parameter's name.
// Takes no borrow: the caller borrows the accepted object as its method requires.
PyObject* extract_knowledge_graph(PyObject* obj, const char* param);

// The method blocks in the order their load-time constructors run. A class visits its blocks
// newest first when its type is built, which decides only the order of the type's attributes.
enum class BlockOrder : int {
  VaultReport = 1,
  ExportReport,
  KgAlgorithms,
  KgTimeSeries,
  KgConstructor,
  KgLoadingMutation,
  ResultView,
  ResultIter,
  Transaction,
  KgUnifiedVectors,
  KgMaintenance,
  KgConnectionAliases,
  KgRelationshipVectorSearch,
  KgRelationshipEmbeddings,
  KgExport,
  FrozenGraph,
  KgSkills,
  KgTableProperties,
  KgNodeEmbeddings,
  KgIndexes,
  KgCore,
  KgRecipes,
  Session,
  KgSpatial,
  KgNetworkx,
  KgFluentSelection,
  KgEmbeddingGeneration,
  KgDescribe,
  KgExplore,
};

// Load-time constructor priority of a block. Priorities order the blocks among themselves across
// files; the registries they write to are constant-initialised, so they exist before any
// load-time constructor runs.
constexpr int block_priority(BlockOrder order) { return 60000 + static_cast<int>(order); }

}  // namespace tovlex::py

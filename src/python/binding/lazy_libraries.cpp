// Deferred loading, for the extension module, of the libraries only some commands use.
//
// CPython opens an extension with RTLD_NOW, so every library in the module's needed list, and
// every library those need, is mapped and has all its symbols bound before `import tovlex`
// returns. libcurl brings about thirty libraries with it (TLS, Kerberos, LDAP, SSH, IDN), GEOS
// and libcrypto are large; with the XLSX, RDF, Markdown, line-editing and ICU libraries they
// were some 19,000 of the import's 26,000 symbol bindings, while most processes (a query, a
// session of lookups) never fetch a URL, compute a geometry or read a workbook.
//
// So the module does not need them at load. Each function the engine calls from them is
// defined here as a small trampoline that jumps through a slot. The slot starts empty; the first
// call through any trampoline of a library opens that library (by its soname, the same file the
// link would have named), fills all of its slots and continues into the real function with the
// caller's registers untouched, so arguments (variadic ones too) arrive exactly as in a direct
// call. Later calls cost one indirect jump. When the library cannot be opened (out of address
// space, most often), the first call throws to its caller instead, and the next call tries
// again. The library is opened RTLD_LOCAL from this module, so it binds its own symbols
// (malloc, operator new) exactly as it did when it came in with the module.
//
// The C++ tests and tools link the libraries directly; only the module carries these
// definitions. A function missing from the lists below makes the linker keep the library in the
// module's needed list (nothing breaks; the start is just slower again), which a Python test
// catches by checking that `import tovlex` maps none of these libraries.

// Built only where CMake turns it on (x86-64 Linux, the trampolines' instruction set).
#ifdef TOVLEX_LAZY_LIBRARIES

#include <dlfcn.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/error.h"

// libcurl and its TLS, Kerberos, LDAP, SSH and IDN libraries: the GitHub client.
#define TOVLEX_LAZY_CURL(X, a) \
  X(a, curl_easy_cleanup) X(a, curl_easy_getinfo) X(a, curl_easy_init) X(a, curl_easy_perform) \
  X(a, curl_easy_reset) X(a, curl_easy_setopt) X(a, curl_easy_strerror) X(a, curl_free) \
  X(a, curl_global_init) X(a, curl_share_init) X(a, curl_share_setopt) X(a, curl_slist_append) \
  X(a, curl_slist_free_all) X(a, curl_url) X(a, curl_url_cleanup) X(a, curl_url_get) \
  X(a, curl_url_set)

// GEOS (its C API and the C++ library under it): spatial functions.
#define TOVLEX_LAZY_GEOS(X, a) \
  X(a, GEOSBufferWithStyle_r) X(a, GEOSContains_r) X(a, GEOSContext_setErrorMessageHandler_r) \
  X(a, GEOSConvexHull_r) X(a, GEOSCoordSeq_create_r) X(a, GEOSCoordSeq_destroy_r) \
  X(a, GEOSCoordSeq_getSize_r) X(a, GEOSCoordSeq_getXY_r) X(a, GEOSCoordSeq_isCCW_r) \
  X(a, GEOSCoordSeq_setXY_r) X(a, GEOSDifference_r) X(a, GEOSGeoJSONReader_create_r) \
  X(a, GEOSGeoJSONReader_destroy_r) X(a, GEOSGeoJSONReader_readGeometry_r) X(a, GEOSGeomGetX_r) \
  X(a, GEOSGeomGetY_r) X(a, GEOSGeomTypeId_r) X(a, GEOSGeom_clone_r) \
  X(a, GEOSGeom_createCollection_r) X(a, GEOSGeom_createEmptyCollection_r) \
  X(a, GEOSGeom_createEmptyPolygon_r) X(a, GEOSGeom_createLinearRing_r) \
  X(a, GEOSGeom_createPointFromXY_r) X(a, GEOSGeom_createPolygon_r) X(a, GEOSGeom_destroy_r) \
  X(a, GEOSGeom_getCoordSeq_r) X(a, GEOSGeom_getXMax_r) X(a, GEOSGeom_getXMin_r) \
  X(a, GEOSGeom_getYMax_r) X(a, GEOSGeom_getYMin_r) X(a, GEOSGetCentroid_r) \
  X(a, GEOSGetExteriorRing_r) X(a, GEOSGetGeometryN_r) X(a, GEOSGetInteriorRingN_r) \
  X(a, GEOSGetNumGeometries_r) X(a, GEOSGetNumInteriorRings_r) X(a, GEOSIntersection_r) \
  X(a, GEOSIntersects_r) X(a, GEOSNearestPoints_r) X(a, GEOSPrepare_r) \
  X(a, GEOSPreparedContains_r) X(a, GEOSPreparedGeom_destroy_r) X(a, GEOSSTRtree_create_r) \
  X(a, GEOSSTRtree_destroy_r) X(a, GEOSSTRtree_insert_r) X(a, GEOSSTRtree_query_r) \
  X(a, GEOSUnion_r) X(a, GEOSWKTReader_create_r) X(a, GEOSWKTReader_destroy_r) \
  X(a, GEOSWKTReader_read_r) X(a, GEOS_finish_r) X(a, GEOS_init_r) X(a, GEOSisEmpty_r) \
  X(a, GEOSisValid_r)

// OpenSSL's libcrypto: SHA-256 digests. (libzip needs it too.)
#define TOVLEX_LAZY_CRYPTO(X, a) \
  X(a, EVP_DigestFinal_ex) X(a, EVP_DigestInit_ex) X(a, EVP_DigestInit_ex2) \
  X(a, EVP_DigestUpdate) X(a, EVP_MD_CTX_free) X(a, EVP_MD_CTX_new) X(a, EVP_MD_fetch) \
  X(a, EVP_sha256)

// libzip: XLSX workbooks.
#define TOVLEX_LAZY_ZIP(X, a) \
  X(a, zip_discard) X(a, zip_error_fini) X(a, zip_error_init_with_code) X(a, zip_error_strerror) \
  X(a, zip_fclose) X(a, zip_file_strerror) X(a, zip_fopen_index) X(a, zip_fread) \
  X(a, zip_name_locate) X(a, zip_open) X(a, zip_stat_index) X(a, zip_stat_init) \
  X(a, zip_strerror)

// libedit (and terminfo, libbsd under it): the interactive shell's line editing.
#define TOVLEX_LAZY_EDIT(X, a) \
  X(a, el_end) X(a, el_get) X(a, el_gets) X(a, el_init) X(a, el_insertstr) X(a, el_line) \
  X(a, el_set) X(a, history) X(a, history_end) X(a, history_init)

// cmark-gfm: vault note bodies.
#define TOVLEX_LAZY_CMARK(X, a) \
  X(a, cmark_find_syntax_extension) X(a, cmark_get_default_mem_allocator) X(a, cmark_iter_free) \
  X(a, cmark_iter_get_node) X(a, cmark_iter_new) X(a, cmark_iter_next) X(a, cmark_node_free) \
  X(a, cmark_node_get_end_column) X(a, cmark_node_get_end_line) X(a, cmark_node_get_fenced) \
  X(a, cmark_node_get_heading_level) X(a, cmark_node_get_list_start) \
  X(a, cmark_node_get_list_tight) X(a, cmark_node_get_list_type) X(a, cmark_node_get_literal) \
  X(a, cmark_node_get_start_column) X(a, cmark_node_get_start_line) X(a, cmark_node_get_type) \
  X(a, cmark_node_get_type_string) X(a, cmark_node_parent) \
  X(a, cmark_parser_attach_syntax_extension) X(a, cmark_parser_feed) X(a, cmark_parser_finish) \
  X(a, cmark_parser_free) X(a, cmark_parser_new_with_mem)

// cmark-gfm's table extension.
#define TOVLEX_LAZY_CMARK_EXTENSIONS(X, a) \
  X(a, cmark_gfm_core_extensions_ensure_registered)

// pugixml: the XML parts of XLSX workbooks.
#define TOVLEX_LAZY_PUGIXML(X, a) \
  X(a, _ZN4pugi12xml_document19load_buffer_inplaceEPvmjNS_12xml_encodingE) \
  X(a, _ZN4pugi12xml_documentC1Ev) X(a, _ZN4pugi12xml_documentD1Ev) \
  X(a, _ZN4pugi13xml_attributeC1Ev) X(a, _ZN4pugi8xml_nodeC1Ev) \
  X(a, _ZNK4pugi12xml_document16document_elementEv) \
  X(a, _ZNK4pugi13xml_attribute14next_attributeEv) X(a, _ZNK4pugi13xml_attribute4nameEv) \
  X(a, _ZNK4pugi13xml_attribute5valueEv) X(a, _ZNK4pugi13xml_attribute7as_uintEj) \
  X(a, _ZNK4pugi13xml_attributecvPFvPPPS0_EEv) X(a, _ZNK4pugi16xml_parse_result11descriptionEv) \
  X(a, _ZNK4pugi16xml_parse_resultcvbEv) X(a, _ZNK4pugi8xml_node11child_valueEv) \
  X(a, _ZNK4pugi8xml_node11first_childEv) X(a, _ZNK4pugi8xml_node12next_siblingEv) \
  X(a, _ZNK4pugi8xml_node15first_attributeEv) X(a, _ZNK4pugi8xml_node4nameEv) \
  X(a, _ZNK4pugi8xml_node4textEv) X(a, _ZNK4pugi8xml_node4typeEv) \
  X(a, _ZNK4pugi8xml_node9attributeEPKc) X(a, _ZNK4pugi8xml_nodecvPFvPPPS0_EEv) \
  X(a, _ZNK4pugi8xml_nodentEv) X(a, _ZNK4pugi8xml_text9as_ullongEy)

// serd: the RDF loader.
#define TOVLEX_LAZY_SERD(X, a) \
  X(a, serd_env_expand_node) X(a, serd_env_free) X(a, serd_env_new) \
  X(a, serd_env_set_base_uri) X(a, serd_node_free) \
  X(a, serd_reader_free) X(a, serd_reader_new) X(a, serd_reader_read_source) \
  X(a, serd_reader_set_error_sink) X(a, serd_reader_set_strict) X(a, serd_strerror) \
  X(a, serd_uri_string_has_scheme)

// ICU's common library (and its 30 MB data file): case mapping and character classes.
#define TOVLEX_LAZY_ICU_UC(X, a) \
  X(a, u_charType_72) X(a, u_getIntPropertyValue_72) X(a, u_hasBinaryProperty_72) \
  X(a, u_isUWhiteSpace_72) X(a, u_isalnum_72) X(a, u_isalpha_72) X(a, u_strToLower_72) \
  X(a, ucasemap_close_72) X(a, ucasemap_open_72) X(a, ucasemap_utf8ToLower_72) \
  X(a, ucasemap_utf8ToUpper_72) X(a, utf8_prevCharSafeBody_72)

// Every library: its index (used by the trampolines), its soname and its functions.
#define TOVLEX_LAZY_LIBRARY_LIST(L) \
  L(0, CURL) \
  L(1, GEOS) \
  L(2, CRYPTO) \
  L(3, ZIP) \
  L(4, EDIT) \
  L(5, CMARK) \
  L(6, CMARK_EXTENSIONS) \
  L(7, PUGIXML) \
  L(8, SERD) \
  L(9, ICU_UC)

#define TOVLEX_STR2(x) #x
#define TOVLEX_STR(x) TOVLEX_STR2(x)

// One slot per function, written once by bind_library and read by the trampolines.
#define TOVLEX_SLOT(unused, name) \
  __attribute__((visibility("hidden"), used)) void* tovlex_slot_##name = nullptr;
#define TOVLEX_SLOTS(index, key) TOVLEX_LAZY_##key(TOVLEX_SLOT, index)
extern "C" {
TOVLEX_LAZY_LIBRARY_LIST(TOVLEX_SLOTS)
}
#undef TOVLEX_SLOTS
#undef TOVLEX_SLOT

namespace {

struct LazyFunction {
  const char* name;
  void** slot;
};

struct LazyLibrary {
  const char* soname;
  const LazyFunction* functions;
  std::size_t count;
  std::once_flag bound;
};

#define TOVLEX_ENTRY(unused, name) {#name, &tovlex_slot_##name},
#define TOVLEX_TABLE(index, key) \
  constexpr LazyFunction k##key[] = {TOVLEX_LAZY_##key(TOVLEX_ENTRY, index)};
TOVLEX_LAZY_LIBRARY_LIST(TOVLEX_TABLE)
#undef TOVLEX_TABLE
#undef TOVLEX_ENTRY

// The sonames come from the build (TOVLEX_SONAME_<key>: the files the link names point at),
// in the order of the list, so a library's index is its place here.
#define TOVLEX_LIBRARY(index, key) {TOVLEX_SONAME_##key, k##key, std::size(k##key), {}},
LazyLibrary g_libraries[] = {TOVLEX_LAZY_LIBRARY_LIST(TOVLEX_LIBRARY)};
#undef TOVLEX_LIBRARY

// Opening a library that is not mapped yet fails with the process out of address space (the
// loader cannot map its segments, or the library it needs). The caller gets that as MemoryError,
// with the library's name in the text; nothing is bound, so a later call tries the open again.
class LibraryOutOfMemory : public std::bad_alloc {
 public:
  explicit LibraryOutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

bool reads_as_out_of_memory(std::string_view reason) {
  return reason.find("failed to map segment") != std::string_view::npos ||
         reason.find("Cannot allocate memory") != std::string_view::npos ||
         reason.find("out of memory") != std::string_view::npos;
}

// Throws to the caller of the trampoline (the unwinder passes through its frame by the call
// frame information below); a library left unbound is tried again on its next call.
void bind_library(LazyLibrary& library) {
  errno = 0;
  void* handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const int opened_errno = errno;
    const char* reason_text = dlerror();
    const std::string_view reason = reason_text != nullptr ? reason_text : "unknown reason";
    if (opened_errno == ENOMEM || reads_as_out_of_memory(reason))
      throw LibraryOutOfMemory(fmt::format(
          "cannot load {} ({}): out of memory; free memory or raise the process's memory limit "
          "and call again",
          library.soname, reason));
    throw tovlex::EngineError::file_io(fmt::format(
        "cannot load {}, which this call needs: {}. Install the library (the package's "
        "dependencies) and call again",
        library.soname, reason));
  }
  // Every function is looked up before any slot is filled: a library that lacks one is used
  // through none of them.
  std::vector<void*> addresses(library.count);
  for (std::size_t i = 0; i < library.count; ++i) {
    addresses[i] = dlsym(handle, library.functions[i].name);
    if (addresses[i] == nullptr) {
      dlclose(handle);
      throw tovlex::EngineError::file_io(fmt::format(
          "{} has no function {}: it is another version than the one tovlex was built with; "
          "install the matching version and call again",
          library.soname, library.functions[i].name));
    }
  }
  for (std::size_t i = 0; i < library.count; ++i)
    __atomic_store_n(library.functions[i].slot, addresses[i], __ATOMIC_RELEASE);
}

}  // namespace

// Called by a trampoline whose slot is still empty, with the caller's argument registers saved.
// A failure throws through the trampoline into the caller, and leaves the flag unset.
extern "C" __attribute__((visibility("hidden"), used)) void tovlex_bind_lazy_library(int index) {
  LazyLibrary& library = g_libraries[index];
  std::call_once(library.bound, [&library] { bind_library(library); });
}

// The trampoline of one function. Fast path: jump through the filled slot. First call: save
// the integer and vector argument registers (and %rax, the vector count of a variadic call),
// bind the library, restore them and jump. %r11 is free to use at a call boundary. On entry
// %rsp is 8 past a 16-byte boundary; the seven pushes and the 128-byte area keep the call to
// the binder aligned. The call frame information lets debuggers, profilers and the binder's
// exception unwind through the first-call path.
#define TOVLEX_PUSH(reg) "  pushq " reg "\n  .cfi_adjust_cfa_offset 8\n"
#define TOVLEX_POP(reg) "  popq " reg "\n  .cfi_adjust_cfa_offset -8\n"
#define TOVLEX_TRAMPOLINE(library, name)                                                      \
  ".globl " #name "\n"                                                                        \
  ".hidden " #name "\n"                                                                       \
  ".type " #name ", @function\n"                                                              \
  ".p2align 4\n" #name ":\n"                                                                  \
  "  .cfi_startproc\n"                                                                        \
  "  movq tovlex_slot_" #name "(%rip), %r11\n"                                                \
  "  testq %r11, %r11\n"                                                                      \
  "  jz 1f\n"                                                                                 \
  "  jmpq *%r11\n"                                                                            \
  "1:\n"                                                                                      \
  TOVLEX_PUSH("%rdi") TOVLEX_PUSH("%rsi") TOVLEX_PUSH("%rdx") TOVLEX_PUSH("%rcx")             \
  TOVLEX_PUSH("%r8") TOVLEX_PUSH("%r9") TOVLEX_PUSH("%rax")                                   \
  "  subq $128, %rsp\n  .cfi_adjust_cfa_offset 128\n"                                          \
  "  movdqu %xmm0, 0(%rsp)\n  movdqu %xmm1, 16(%rsp)\n  movdqu %xmm2, 32(%rsp)\n"              \
  "  movdqu %xmm3, 48(%rsp)\n  movdqu %xmm4, 64(%rsp)\n  movdqu %xmm5, 80(%rsp)\n"             \
  "  movdqu %xmm6, 96(%rsp)\n  movdqu %xmm7, 112(%rsp)\n"                                      \
  "  movl $" TOVLEX_STR(library) ", %edi\n"                                                   \
  "  call tovlex_bind_lazy_library\n"                                                         \
  "  movdqu 0(%rsp), %xmm0\n  movdqu 16(%rsp), %xmm1\n  movdqu 32(%rsp), %xmm2\n"              \
  "  movdqu 48(%rsp), %xmm3\n  movdqu 64(%rsp), %xmm4\n  movdqu 80(%rsp), %xmm5\n"             \
  "  movdqu 96(%rsp), %xmm6\n  movdqu 112(%rsp), %xmm7\n"                                      \
  "  addq $128, %rsp\n  .cfi_adjust_cfa_offset -128\n"                                         \
  TOVLEX_POP("%rax") TOVLEX_POP("%r9") TOVLEX_POP("%r8") TOVLEX_POP("%rcx")                   \
  TOVLEX_POP("%rdx") TOVLEX_POP("%rsi") TOVLEX_POP("%rdi")                                    \
  "  movq tovlex_slot_" #name "(%rip), %r11\n"                                                \
  "  jmpq *%r11\n"                                                                            \
  "  .cfi_endproc\n"                                                                          \
  ".size " #name ", . - " #name "\n"

#define TOVLEX_TRAMPOLINES(index, key) TOVLEX_LAZY_##key(TOVLEX_TRAMPOLINE, index)
asm(".text\n" TOVLEX_LAZY_LIBRARY_LIST(TOVLEX_TRAMPOLINES));
#undef TOVLEX_TRAMPOLINES



#endif  // TOVLEX_LAZY_LIBRARIES

#include "engine/languages/cypher/executor/expression/geos_handles.h"

#ifdef TOVLEX_WITH_GEOMETRY_LIBS

namespace tovlex::cypher {

GeosThreadContext::GeosThreadContext() {
  handle = GEOS_init_r();
  GEOSContext_setErrorMessageHandler_r(
      handle,
      [](const char* message, void* user) {
        static_cast<GeosThreadContext*>(user)->last_error = message != nullptr ? message : "";
      },
      this);
}

GeosThreadContext::~GeosThreadContext() { GEOS_finish_r(handle); }

namespace {

// The slot is a plain pointer so that it stays usable after the thread's destructors ran: a
// geometry held by a process-wide cache may be released after that, at process exit, and then
// gets a context of its own that is never freed.
thread_local GeosThreadContext* tl_geos_context = nullptr;
thread_local bool tl_geos_reaped = false;

struct GeosContextReaper {
  ~GeosContextReaper() {
    delete tl_geos_context;
    tl_geos_context = nullptr;
    tl_geos_reaped = true;
  }
};

}  // namespace

GeosThreadContext& geos_thread_context() {
  if (tl_geos_context == nullptr) {
    tl_geos_context = new GeosThreadContext();
    if (!tl_geos_reaped) {
      thread_local GeosContextReaper reaper;
      (void)reaper;
    }
  }
  return *tl_geos_context;
}

GeosGeometry::~GeosGeometry() { GEOSGeom_destroy_r(geos_thread_context().handle, g_); }

}  // namespace tovlex::cypher

#endif

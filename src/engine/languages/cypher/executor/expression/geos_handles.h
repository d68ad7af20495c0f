// The GEOS side of the geometry facility: the per-thread GEOS context and the geometry object
// that owns a GEOS geometry. Only the files that speak GEOS directly include this header, and
// only in builds that link the geometry libraries.
#pragma once

#ifdef TOVLEX_WITH_GEOMETRY_LIBS

#include <string>

#include <geos_c.h>

#include "engine/languages/cypher/executor/expression/spatial_values.h"

namespace tovlex::cypher {

// A GEOS context: contexts are not safe to share between threads, and each one keeps the text
// of the last error raised on it.
struct GeosThreadContext {
  GEOSContextHandle_t handle = nullptr;
  std::string last_error;

  GeosThreadContext();
  ~GeosThreadContext();
  GeosThreadContext(const GeosThreadContext&) = delete;
  GeosThreadContext& operator=(const GeosThreadContext&) = delete;
};

// The calling thread's context, made on first use.
GeosThreadContext& geos_thread_context();

class GeosGeometry final : public Geometry {
 public:
  // Takes ownership of `g`.
  explicit GeosGeometry(GEOSGeometry* g) : g_(g) {}
  ~GeosGeometry() override;
  GeosGeometry(const GeosGeometry&) = delete;
  GeosGeometry& operator=(const GeosGeometry&) = delete;
  const GEOSGeometry* get() const noexcept { return g_; }

 private:
  GEOSGeometry* g_;
};

// The GEOS geometry behind `g`, or null when `g` was made by another facility.
inline const GEOSGeometry* geos_of(const Geometry& g) noexcept {
  const auto* geos = dynamic_cast<const GeosGeometry*>(&g);
  return geos != nullptr ? geos->get() : nullptr;
}

}  // namespace tovlex::cypher

#endif

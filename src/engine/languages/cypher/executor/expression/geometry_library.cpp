// The geometry facility over GEOS (reentrant C API) and GeographicLib. Compiled in when the build
// links both libraries and defines TOVLEX_WITH_GEOMETRY_LIBS; otherwise the engine runs with the
// stand-in facility that knows no geometry.
#include <memory>

#include "engine/languages/cypher/executor/expression/spatial_values.h"

#ifdef TOVLEX_WITH_GEOMETRY_LIBS

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>

#include <GeographicLib/Geodesic.hpp>

#include "engine/languages/cypher/executor/expression/geometry_ops.h"
#include "engine/languages/cypher/executor/expression/geos_handles.h"

namespace tovlex::cypher {

namespace {

using FacilityGeosContext = GeosThreadContext;
GeosThreadContext& facility_geos_context() { return geos_thread_context(); }
// The downcast is unchecked, so each Geometry handed to this facility has to be a GeosGeometry;
// another subclass here would be undefined behaviour.
const GEOSGeometry* facility_geos_raw(const Geometry& g) { return static_cast<const GeosGeometry&>(g).get(); }

// Keeps no state of its own: each GEOS method fetches the calling thread's context afresh, so one
// instance can be shared. A GEOS failure becomes an error text, nullopt, nullptr or false,
// according to the return type.
class LibraryFacility final : public GeometryFacility {
 public:
  std::variant<SharedGeometry, std::string> parse_wkt(std::string_view text) const override {
    // Checked before GEOS sees the text, because its reader recurses into nested collections and
    // deep input could exhaust the stack.
    if (geom::shape_text_too_deep(text))
      return "invalid WKT: geometry nested deeper than " +
             std::to_string(geom::kMaxShapeNesting) + " levels";
    FacilityGeosContext& ctx = facility_geos_context();
    // Emptied first, or the text of an earlier failure on this thread could be reported as the
    // reason for this one.
    ctx.last_error.clear();
    GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx.handle);
    // GEOS reads a C string and a string_view need not end in a NUL, hence the copy.
    const std::string owned(text);
    GEOSGeometry* g = GEOSWKTReader_read_r(ctx.handle, reader, owned.c_str());
    GEOSWKTReader_destroy_r(ctx.handle, reader);
    if (g == nullptr) {
      return ctx.last_error.empty() ? std::string("invalid WKT") : "invalid WKT: " + ctx.last_error;
    }
    return SharedGeometry(std::make_shared<const GeosGeometry>(g));
  }

  std::optional<BoundingRect> bounds(const Geometry& g) const override {
    FacilityGeosContext& ctx = facility_geos_context();
    // GEOSisEmpty_r answers 2 when it fails, so testing against 0 treats a failure like an empty
    // geometry.
    if (GEOSisEmpty_r(ctx.handle, facility_geos_raw(g)) != 0) return std::nullopt;
    BoundingRect r;
    // The getters return 0 on failure; one failed side drops the whole rectangle rather than
    // returning it half filled.
    if (GEOSGeom_getXMin_r(ctx.handle, facility_geos_raw(g), &r.min_x) == 0 ||
        GEOSGeom_getYMin_r(ctx.handle, facility_geos_raw(g), &r.min_y) == 0 ||
        GEOSGeom_getXMax_r(ctx.handle, facility_geos_raw(g), &r.max_x) == 0 ||
        GEOSGeom_getYMax_r(ctx.handle, facility_geos_raw(g), &r.max_y) == 0) {
      return std::nullopt;
    }
    return r;
  }

  std::variant<GeoPoint, std::string> centroid(const Geometry& g) const override {
    FacilityGeosContext& ctx = facility_geos_context();
    GEOSGeometry* c = GEOSGetCentroid_r(ctx.handle, facility_geos_raw(g));
    if (c == nullptr) return std::string("centroid: ") + ctx.last_error;
    double x = 0.0;
    double y = 0.0;
    const bool empty = GEOSisEmpty_r(ctx.handle, c) != 0;
    const bool ok = !empty && GEOSGeomGetX_r(ctx.handle, c, &x) == 1 && GEOSGeomGetY_r(ctx.handle, c, &y) == 1;
    // Destroyed before the check of ok, so the empty case frees the centroid too.
    GEOSGeom_destroy_r(ctx.handle, c);
    if (!ok) return std::string("centroid of an empty geometry");
    // GeoPoint takes latitude first while GEOS has x as longitude: POINT(10 50) becomes {50, 10}.
    return GeoPoint{y, x};
  }

  SharedGeometry point(double x, double y) const override {
    GEOSGeometry* p = GEOSGeom_createPointFromXY_r(facility_geos_context().handle, x, y);
    if (p == nullptr) return nullptr;
    return std::make_shared<const GeosGeometry>(p);
  }

  bool contains_point(const Geometry& container, double x, double y) const override {
    FacilityGeosContext& ctx = facility_geos_context();
    GEOSGeometry* p = GEOSGeom_createPointFromXY_r(ctx.handle, x, y);
    if (p == nullptr) return false;
    const char answer = GEOSContains_r(ctx.handle, facility_geos_raw(container), p);
    GEOSGeom_destroy_r(ctx.handle, p);
    // The answer is 1, 0, or 2 on failure. Used directly as a bool, the 2 would count as
    // contained. A point on the boundary gives 0.
    return answer == 1;
  }

  bool contains_geometry(const Geometry& container, const Geometry& target) const override {
    return GEOSContains_r(facility_geos_context().handle, facility_geos_raw(container), facility_geos_raw(target)) == 1;
  }

  bool intersects(const Geometry& a, const Geometry& b) const override {
    return GEOSIntersects_r(facility_geos_context().handle, facility_geos_raw(a), facility_geos_raw(b)) == 1;
  }

  double geodesic_distance_m(double lat1, double lon1, double lat2, double lon2) const override {
    // Written as a negated <= so that NaN is caught as well; a plain > would let it through. 90
    // passes, 90.5 gives NaN.
    if (!(std::abs(lat1) <= 90.0) || !(std::abs(lat2) <= 90.0)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    double s12 = 0.0;
    GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, s12);
    return s12;
  }
};

}  // namespace

std::shared_ptr<const GeometryFacility> library_geometry_facility() {
  return std::make_shared<const LibraryFacility>();
}

}  // namespace tovlex::cypher

#else

namespace tovlex::cypher {

// Same signature as in the build with the libraries, so callers link either way; null marks their
// absence.
std::shared_ptr<const GeometryFacility> library_geometry_facility() { return nullptr; }

}  // namespace tovlex::cypher

#endif

// The geohash codec.
#include "engine/types/geohash.h"

#include <cmath>

namespace velk::engine::geohash {

namespace {

// Converts between coordinates and interleaved hashes, and supplies the cell arithmetic and
// distances that area searches build on. Encoding scales each coordinate to 32 bits and
// interleaves them, latitude on even bits and longitude on odd ones; decoding reverses this and
// rounds the corner. Cells are hash prefixes, so neighbours are found by moving a cell's centre
// and encoding again. Nothing here keeps state.
constexpr double kTwo32 = 4294967296.0;
constexpr double kDegToRad = 0.017453292519943295;
// The diameter, because the haversine formula multiplies the arcsine by twice the radius.
constexpr double kEarthDiameter = 12745595.121712;
constexpr double kMercatorMax = 20037726.37;
constexpr char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";

// Bits of x to the even positions of the result.
uint64_t spread(uint32_t x) {
  // Each step doubles the gaps between groups of bits until every bit has a zero above it: 3
  // (binary 11) becomes 5 (binary 101).
  uint64_t v = x;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFULL;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFULL;
  v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0FULL;
  v = (v | (v << 2)) & 0x3333333333333333ULL;
  v = (v | (v << 1)) & 0x5555555555555555ULL;
  return v;
}

// The even-position bits of v, packed.
uint32_t squash(uint64_t v) {
  v &= 0x5555555555555555ULL;
  v = (v | (v >> 1)) & 0x3333333333333333ULL;
  v = (v | (v >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
  v = (v | (v >> 4)) & 0x00FF00FF00FF00FFULL;
  v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
  v = (v | (v >> 16)) & 0x00000000FFFFFFFFULL;
  return static_cast<uint32_t>(v);
}

// The negated test sends NaN and anything at or below the minimum to 0. The upper clamp keeps the
// cast within 32 bits. Longitude 0 gives 0x80000000.
uint32_t quantize(double v, double min, double max) {
  double q = (v - min) / (max - min) * kTwo32;
  if (!(q > 0)) return 0;
  if (q >= kTwo32 - 1) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(q);
}

// The cell's lower edge rounded up to the largest power of ten not above
// the cell's extent.
double roundedCorner(uint32_t q, double min, double span) {
  // For longitude the extent is 360 / 2^32, about 8.4e-8, so the scale is 10^8 and results have
  // eight decimals.
  double extent = span / kTwo32;
  double scale = std::pow(10.0, -std::floor(std::log10(extent)));
  double lower = min + q * extent;
  return std::ceil(lower * scale) / scale;
}

}  // namespace

bool ValidCoords(double lng, double lat) {
  return lng >= GEO_LONG_MIN && lng <= GEO_LONG_MAX && lat >= GEO_LAT_MIN && lat <= GEO_LAT_MAX;
}

uint64_t Encode(double lng, double lat) {
  uint32_t la = quantize(lat, GEO_LAT_MIN, GEO_LAT_MAX);
  uint32_t lo = quantize(lng, GEO_LONG_MIN, GEO_LONG_MAX);
  return spread(la) | (spread(lo) << 1);
}

// The step must be 1 to 26 here; a step of 0 would shift by 64, which is undefined.
uint64_t EncodeStep(double lng, double lat, int step) { return Encode(lng, lat) >> (64 - 2 * step); }

Point Decode(uint64_t hash) {
  Point p;
  p.lat = roundedCorner(squash(hash), GEO_LAT_MIN, GEO_LAT_MAX - GEO_LAT_MIN);
  p.lng = roundedCorner(squash(hash >> 1), GEO_LONG_MIN, GEO_LONG_MAX - GEO_LONG_MIN);
  return p;
}

uint64_t FromScore(double score) {
  if (!(score > 0)) return 0;
  if (score >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(score);
}

std::array<uint64_t, 8> Neighbours(uint64_t cell, int step) {
  const double cells = std::ldexp(1.0, step);
  const double height = (GEO_LAT_MAX - GEO_LAT_MIN) / cells;
  const double width = (GEO_LONG_MAX - GEO_LONG_MIN) / cells;
  // Starting from the cell's middle leaves half a cell of margin, so rounding cannot tip a
  // neighbour into the wrong cell.
  const double clat = GEO_LAT_MIN + (squash(cell) + 0.5) * height;
  const double clng = GEO_LONG_MIN + (squash(cell >> 1) + 0.5) * width;
  static constexpr int kDir[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  std::array<uint64_t, 8> out{};
  for (int i = 0; i < 8; i++) {
    double lat = clat + kDir[i][0] * height;
    double lng = clng + kDir[i][1] * width;
    // Latitude is clamped, so beyond a pole the same row comes back, while longitude wraps. At
    // step 2, east of centre 135 is 225, which becomes -135.
    lat = std::fmin(std::fmax(lat, GEO_LAT_MIN), GEO_LAT_MAX);
    if (lng > GEO_LONG_MAX) lng -= 360;
    if (lng < GEO_LONG_MIN) lng += 360;
    out[i] = EncodeStep(lng, lat, step);
  }
  return out;
}

double Distance(double lng1, double lat1, double lng2, double lat2) {
  double lat1r = lat1 * kDegToRad, lat2r = lat2 * kDegToRad;
  double u = std::sin((lat2r - lat1r) / 2);
  double v = std::sin((lng2 - lng1) * kDegToRad / 2);
  return kEarthDiameter * std::asin(std::sqrt(u * u + std::cos(lat1r) * std::cos(lat2r) * v * v));
}

int EstimateSteps(double radiusMeters, double lat) {
  // Zero would never grow in the loop below. A radius of 5000 doubles 12 times, giving step 13,
  // then 11 at low latitudes.
  if (radiusMeters == 0) return GEO_STEP_MAX;
  int step = 1;
  double r = radiusMeters;
  while (r < kMercatorMax) {
    r *= 2;
    step++;
  }
  if (lat > 80 || lat < -80)
    step -= 4;
  else if (lat > 66 || lat < -66)
    step -= 3;
  else
    step -= 2;
  if (step < 1) step = 1;
  if (step > GEO_STEP_MAX) step = GEO_STEP_MAX;
  return step;
}

std::array<char, 11> Base32(uint64_t hash) {
  std::array<char, 11> out{};
  for (int i = 0; i < 11; i++) out[i] = kAlphabet[(hash >> (59 - 5 * i)) & 31];
  return out;
}

}  // namespace velk::engine::geohash

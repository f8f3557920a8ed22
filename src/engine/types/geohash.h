#pragma once
// The geohash codec: a (latitude, longitude) pair to a 64-bit interleaved
// hash, a hash back to a point, and the eight neighbours of a cell. Pure
// arithmetic; no keyspace.
#include <array>
#include <cstdint>

namespace velk::engine::geohash {

inline constexpr double GEO_LAT_MIN = -90;
inline constexpr double GEO_LAT_MAX = 90;
inline constexpr double GEO_LONG_MIN = -180;
inline constexpr double GEO_LONG_MAX = 180;
inline constexpr int GEO_STEP_MAX = 26;

struct Point {
  double lng = 0;
  double lat = 0;
};

// True when the codec can encode the pair (no NaN, within ±180 and ±90).
bool ValidCoords(double lng, double lat);
// The 64-bit hash: 32 bits of each coordinate interleaved, the first
// longitude bit at bit 63. The edges 180 and 90 fall into the last cell.
// The pair must pass ValidCoords.
uint64_t Encode(double lng, double lat);
// The hash's cell at `step` bits per coordinate (the top 2*step bits).
uint64_t EncodeStep(double lng, double lat, int step);
// The point of a 64-bit hash: the cell's lower corner, each coordinate
// rounded up to a multiple of the largest power of ten not above the cell's
// extent in it.
Point Decode(uint64_t hash);
// A score as a hash: truncated, clamped to 0 .. 2^64-1.
uint64_t FromScore(double score);

// The cells around `cell` (2*step bits): north, north-east, east, south-east,
// south, south-west, west, north-west.
std::array<uint64_t, 8> Neighbours(uint64_t cell, int step);

// Haversine distance in metres.
double Distance(double lng1, double lat1, double lng2, double lat2);

// The step whose cells are about the size of the search: 26 for a radius of
// 0, fewer for larger radii and at high latitudes, at least 1.
int EstimateSteps(double radiusMeters, double lat);

// The 11-character base32 text of a hash (bits 63 .. 9).
std::array<char, 11> Base32(uint64_t hash);

}  // namespace velk::engine::geohash

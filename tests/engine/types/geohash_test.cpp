/*
 * Checks 64-bit geohash cells made by interleaving 32 bits of longitude with 32 of latitude, and
 * the way back to coordinates, directly or through a double score. Neighbours, distances and the
 * precision chosen for a search radius are tested too. Coordinates are passed longitude first,
 * while the index helper returns latitude first.
 */
#include "engine/types/geohash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

namespace velk::engine::geohash {
namespace {

// (latitude index, longitude index) of a cell at `step` bits each.
std::pair<uint32_t, uint32_t> indices(uint64_t cell, int step) {
  // Longitude holds the odd bits and latitude the even ones, so each pass takes one pair, from the
  // top pair down.
  uint32_t lat = 0, lng = 0;
  for (int b = step - 1; b >= 0; b--) {
    lng = (lng << 1) | ((cell >> (2 * b + 1)) & 1);
    lat = (lat << 1) | ((cell >> (2 * b)) & 1);
  }
  return {lat, lng};
}

TEST(Geohash, BitLayoutAndEdges) {
  EXPECT_EQ(Encode(-180, -90), 0u);
  EXPECT_EQ(Encode(180, 90), UINT64_MAX);
  // Each axis is halved at every step and the midpoint belongs to the upper half, so (0, 0) sets
  // just the top bit of both: 11 followed by zeros.
  EXPECT_EQ(Encode(0, 0), 0xC000000000000000ULL);
  EXPECT_EQ(Encode(0, -90), 0x8000000000000000ULL);
  EXPECT_EQ(Encode(-180, 0), 0x4000000000000000ULL);
  EXPECT_EQ(EncodeStep(0, 0, 1), 3u);
  EXPECT_TRUE(ValidCoords(180, -90));
  EXPECT_FALSE(ValidCoords(180.000001, 0));
  EXPECT_FALSE(ValidCoords(0, -90.5));
  EXPECT_FALSE(ValidCoords(NAN, 0));
  EXPECT_FALSE(ValidCoords(0, NAN));
}

TEST(Geohash, Base32MatchesThePublishedGeohash) {
  struct Case {
    double lng, lat;
    std::string text;
  };
  const Case cases[] = {
      {13.361389, 38.115556, "sqc8b49rnyt"},
      {15.087269, 37.502669, "sqdtr74hyu5"},
      {151.2093, -33.8688, "r3gx2f77bn4"},
      {0, 0, "s0000000000"},
      {-180, -90, "00000000000"},
  };
  for (const auto& c : cases) {
    // Eleven characters of five bits show the top 55 bits of the cell. For (0, 0) the first five
    // are 11000, or 24, which is "s" in the geohash alphabet.
    auto t = Base32(Encode(c.lng, c.lat));
    EXPECT_EQ(std::string(t.data(), t.size()), c.text);
  }
}

TEST(Geohash, DecodeIsTheRoundedCornerOfTheCell) {
  Point p = Decode(0);
  EXPECT_EQ(p.lng, -180);
  EXPECT_EQ(p.lat, -90);
  const double pts[][2] = {{13.361389, 38.115556}, {-122.4194, 37.7749}, {179.999999, -89.999999}, {0.5, 0.5}};
  for (const auto& q : pts) {
    Point d = Decode(Encode(q[0], q[1]));
    // A cell is 360 / 2^32, about 8.4e-8 degrees, wide and half that high, so its corner lies
    // within 1e-7 of the point.
    EXPECT_NEAR(d.lng, q[0], 1e-7);
    EXPECT_NEAR(d.lat, q[1], 1e-7);
    // Through a score (53 significant bits) the point stays within millionths.
    Point s = Decode(FromScore(static_cast<double>(Encode(q[0], q[1]))));
    // A double can lose the low 11 bits, five of longitude and six of latitude: 32 * 8.4e-8 or 64
    // * 4.2e-8, about 2.7e-6 degrees on either axis.
    EXPECT_NEAR(s.lng, q[0], 1e-5);
    EXPECT_NEAR(s.lat, q[1], 1e-5);
    // Multiples of 1e-8.
    EXPECT_NEAR(d.lat * 1e8, std::round(d.lat * 1e8), 1e-3);
  }
}

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so these inputs
// need fixed results: 0 at the low end and for NaN, the maximum from 2^64 up. Fractions are cut
// off.
TEST(Geohash, FromScoreClamps) {
  EXPECT_EQ(FromScore(-5), 0u);
  EXPECT_EQ(FromScore(NAN), 0u);
  EXPECT_EQ(FromScore(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(FromScore(1e30), UINT64_MAX);
  EXPECT_EQ(FromScore(4096.9), 4096u);
}

TEST(Geohash, NeighboursInCompassOrder) {
  const int step = 10;
  uint64_t cell = EncodeStep(10, 20, step);
  auto [lat, lng] = indices(cell, step);
  auto n = Neighbours(cell, step);
  // Offsets as (latitude, longitude), clockwise from north: index 0 is north, 2 east, 4 south and
  // 6 west.
  const int want[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  for (int i = 0; i < 8; i++) {
    auto [nlat, nlng] = indices(n[i], step);
    // The widening to int64_t lets a southern or western step come out as -1 instead of wrapping
    // round.
    EXPECT_EQ(static_cast<int64_t>(nlat) - lat, want[i][0]) << i;
    EXPECT_EQ(static_cast<int64_t>(nlng) - lng, want[i][1]) << i;
  }
  // East of the last column wraps to the first; north of the top row stays.
  uint64_t corner = EncodeStep(179.99, 89.99, step);
  auto nc = Neighbours(corner, step);
  EXPECT_EQ(indices(nc[2], step).second, 0u);
  EXPECT_EQ(indices(nc[0], step).first, indices(corner, step).first);
  uint64_t west = EncodeStep(-179.99, 0, step);
  EXPECT_EQ(indices(Neighbours(west, step)[6], step).second, (1u << step) - 1);
}

TEST(Geohash, Distance) {
  EXPECT_NEAR(Distance(0, 0, 0, 1), 111226.3, 0.1);
  EXPECT_NEAR(Distance(13.361389, 38.115556, 15.087269, 37.502669), 166274.26, 0.01);
  EXPECT_EQ(Distance(5, 5, 5, 5), 0);
}

// The step falls as the radius grows and stays within 1 to 26. Cells narrow towards the poles, so
// high latitudes get coarser steps: a radius of 1000 gives 14 at the equator, 13 at 70 degrees and
// 12 at -85. The first drop comes just above 66 degrees.
TEST(Geohash, StepEstimate) {
  struct Case {
    double r, lat;
    int step;
  };
  const Case cases[] = {
      {0, 0, 26},        {0, 89, 26},        {20037726.37, 0, 1}, {20037726.37, 70, 1},
      {1e9, 85, 1},      {1000, 0, 14},      {1000, 70, 13},      {1000, -85, 12},
      {1e-9, 0, 26},     {5000, 66, 11},     {5000, 66.1, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateSteps(c.r, c.lat), c.step) << c.r << " " << c.lat;
}

}  // namespace
}  // namespace velk::engine::geohash

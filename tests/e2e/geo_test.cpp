// Geo commands over the wire: points, distances, hashes, the area searches
// and their stores.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

using GeoE2E = TypesE2E;

void AddSicily(RespClient& c, const std::string& key) {
  c.Cmd({"GEOADD", key, "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"});
}

// The steps build on one another through the keys "sic", "g1", "edge" and "lst", so their order
// matters. ZCARD still answers 2 after the refused GEOADD calls. One of those had a valid first
// point, "1 2 x", before the bad pair "181 0 y", which shows that a call with one bad point adds
// none of its points.
TEST_F(GeoE2E, PointCommands) {
  auto c = Connect();
  RunSteps(*c, {
      {{"GEOADD", "sic", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"}, "2"},
      {{"GEOADD", "sic", "13.361389", "38.115556", "Palermo"}, "0"},
      {{"TYPE", "sic"}, "zset"},
      {{"ZSCORE", "sic", "Palermo"}, "\"14237713580973076000\""},  // fewest digits that read back
      {{"GEODIST", "sic", "Palermo", "Catania"}, "\"166274.3436\""},
      {{"GEODIST", "sic", "Palermo", "Catania", "km"}, "\"166.2743\""},
      {{"GEODIST", "sic", "Palermo", "Catania", "KM"}, "ERR<ERR unsupported unit provided. please use m, km, ft, mi>"},
      {{"GEODIST", "sic", "Palermo", "Nowhere"}, "(nil)"},
      {{"GEODIST", "nokey", "a", "b"}, "(nil)"},
      {{"GEODIST", "nokey", "a", "b", "km", "extra"}, "(nil)"},
      {{"GEODIST", "sic", "Palermo", "Catania", "km", "extra"}, "ERR<ERR syntax error>"},
      {{"GEOHASH", "sic", "Palermo", "Nowhere", "Catania"}, "[\"sqc8b49rnys\", (nil), \"sqdtr74hyu4\"]"},
      {{"GEOHASH", "sic"}, "ERR<ERR syntax error>"},
      {{"GEOHASH", "nokey", "a"}, "[(nil)]"},
      {{"GEOADD", "g1", "0", "0", "a", "0", "1", "b"}, "2"},
      {{"GEODIST", "g1", "a", "b", "km"}, "\"111.2263\""},
      {{"GEOADD", "sic", "1", "2", "x", "3"}, "ERR<ERR syntax error. Try GEOADD key [x1] [y1] [name1] [x2] [y2] [name2] ... >"},
      {{"GEOADD", "sic", "abc", "2", "x"}, "ERR<ERR value is not a valid float>"},
      {{"GEOADD", "sic", "1", "2", "x", "181", "0", "y"}, "ERR<ERR invalid longitude,latitude pair 181.000000,0.000000>"},
      {{"GEOADD", "sic", "1", "-90.5", "y"}, "ERR<ERR invalid longitude,latitude pair 1.000000,-90.500000>"},
      {{"GEOADD", "sic", "nan", "0", "y"}, "ERR<ERR invalid longitude,latitude pair nan,0.000000>"},
      {{"ZCARD", "sic"}, "2"},
      {{"GEOADD", "edge", "180", "90", "ne", "-180", "-90", "sw"}, "2"},
      {{"GEOHASH", "edge", "sw"}, "[\"00000000000\"]"},
      {{"RPUSH", "lst", "x"}, "1"},
      {{"GEOPOS", "lst", "a", "b"}, "[(nil), (nil)]"},
      {{"GEODIST", "lst", "a", "b"}, kWrongType},
      {{"GEOHASH", "lst", "a"}, kWrongType},
  });
  // Positions are decoded from the stored score, so they come back close to what was added but not
  // digit for digit. The tolerance of 5e-6 degrees is roughly half a metre on the ground.
  Reply pos = c->Cmd({"GEOPOS", "sic", "Palermo", "Nowhere"});
  // The sizes are asserted before indexing, because a short reply would otherwise be read past its
  // end.
  ASSERT_EQ(pos.elems.size(), 2u);
  ASSERT_EQ(pos.elems[0].elems.size(), 2u);
  EXPECT_NEAR(std::atof(pos.elems[0].elems[0].str.c_str()), 13.361389, 5e-6);
  EXPECT_NEAR(std::atof(pos.elems[0].elems[1].str.c_str()), 38.115556, 5e-6);
  // A missing member keeps its place as a null element, so replies line up with the members asked
  // for.
  EXPECT_TRUE(pos.elems[1].null);
  // Longitude 180 and latitude 90 are the largest values GEOADD takes, and the point must decode
  // to that same corner rather than wrap to the other side.
  Reply edge = c->Cmd({"GEOPOS", "edge", "ne"});
  EXPECT_NEAR(std::atof(edge.elems[0].elems[0].str.c_str()), 180, 1e-6);
  EXPECT_NEAR(std::atof(edge.elems[0].elems[1].str.c_str()), 90, 1e-6);
}

// Two hits at 56.4412 km and 190.4425 km decide the radius cases: 200 km takes both, 100 km only
// Catania, 1 m neither. Words the command does not know are skipped, as is a COUNT that is not a
// number, so "COUNT x ASC" still returns both hits in order. A missing key answers nil, even with
// STORE, while a key without hits answers an empty array.
TEST_F(GeoE2E, Georadius) {
  auto c = Connect();
  AddSicily(*c, "sic");
  RunSteps(*c, {
      {{"GEORADIUS", "sic", "15", "37", "200", "km", "ASC"}, "[\"Catania\", \"Palermo\"]"},
      {{"GEORADIUS", "sic", "15", "37", "200", "km", "DESC", "WITHDIST"},
       "[[\"Palermo\", \"190.4425\"], [\"Catania\", \"56.4412\"]]"},
      {{"GEORADIUS", "sic", "15", "37", "200", "km", "ASC", "WITHHASH", "COUNT", "1"},
       "[[\"Catania\", 3476216502357864]]"},
      {{"GEORADIUS", "sic", "15", "37", "100", "km"}, "[\"Catania\"]"},
      {{"GEORADIUS", "sic", "15", "37", "1", "m"}, "[]"},
      {{"GEORADIUS", "sic", "15", "37", "200", "km", "COUNT", "x", "ASC"}, "[\"Catania\", \"Palermo\"]"},
      {{"GEORADIUS", "sic", "15", "37", "200", "km", "ignored", "ASC"}, "[\"Catania\", \"Palermo\"]"},
      {{"GEORADIUS", "nokey", "15", "37", "200", "km"}, "(nil)"},
      {{"GEORADIUS", "nokey", "15", "37", "200", "km", "STORE", "d"}, "(nil)"},
      {{"GEORADIUS", "sic", "15", "37", "-1", "km"}, "ERR<ERR radius cannot be negative>"},
      {{"GEORADIUS", "sic", "15", "37", "1", "KM"}, "ERR<ERR unsupported unit provided. please use m, km, ft, mi>"},
      {{"GEORADIUS", "sic", "x", "37", "1", "km"}, "ERR<ERR value is not a valid float>"},
      {{"GEORADIUS", "sic", "200", "37", "1", "km"}, "ERR<ERR invalid longitude,latitude pair 200.000000,37.000000>"},
      {{"GEORADIUS", "sic", "15", "37", "1", "km", "COUNT"}, "ERR<ERR syntax error>"},
      {{"GEORADIUS", "sic", "15", "37", "1", "km", "STORE", "d", "WITHDIST"},
       "ERR<ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORDS options>"},
      {{"GEORADIUSBYMEMBER", "sic", "Palermo", "200", "km", "ASC"}, "[\"Palermo\", \"Catania\"]"},
      {{"GEORADIUSBYMEMBER", "sic", "Nowhere", "200", "km"}, "ERR<ERR member is not in the key object>"},
      {{"SET", "str", "v"}, "OK"},
      {{"GEORADIUS", "str", "15", "37", "1", "km"}, kWrongType},
  });
  // WITHCOORD turns each hit into a nested array with the name first and a longitude and latitude
  // pair second. The path elems[0].elems[1].elems[0] is therefore the longitude of the only hit,
  // Catania.
  Reply coord = c->Cmd({"GEORADIUS", "sic", "15", "37", "100", "km", "WITHCOORD"});
  ASSERT_EQ(coord.elems.size(), 1u);
  EXPECT_NEAR(std::atof(coord.elems[0].elems[1].elems[0].str.c_str()), 15.087269, 5e-6);
}

// STORE adds into the destination through ZADD (not emptied first) and
// answers as ZADD; STOREDIST stores distances; no hit stores nothing.
TEST_F(GeoE2E, GeoradiusStore) {
  auto c = Connect();
  // The watcher starts before the first write because the expected list at the end begins with the
  // event of AddSicily.
  EventWatcher w;
  ASSERT_TRUE(w.Start(srv->port));
  AddSicily(*c, "gs");
  // "keep" has score 1 and sorts before the geo scores, which are far larger. The second STORE
  // into "dst" answers 0 because both members are already there, just as ZADD counts only new
  // ones. STOREDIST writes metres even though the radius is in km, here with six decimals.
  RunSteps(*c, {
      {{"ZADD", "dst", "1", "keep"}, "1"},
      {{"GEORADIUS", "gs", "15", "37", "200", "km", "STORE", "dst"}, "2"},
      {{"ZRANGE", "dst", "0", "-1"}, "[\"keep\", \"Palermo\", \"Catania\"]"},
      {{"GEORADIUS", "gs", "15", "37", "200", "km", "STORE", "dst"}, "0"},
      {{"GEORADIUS", "gs", "15", "37", "100", "km", "STOREDIST", "dd"}, "1"},
      {{"ZSCORE", "dd", "Catania"}, "\"56441.201334\""},
      {{"GEORADIUS", "gs", "15", "37", "1", "m", "STORE", "none"}, "0"},
      {{"EXISTS", "none"}, "0"},
      {{"SET", "str", "v"}, "OK"},
      {{"GEORADIUS", "gs", "15", "37", "200", "km", "STORE", "str"}, kWrongType},
  });
  // A store that adds members raises "zadd" and then "georadiusstore" on the destination. The
  // repeated store adds nothing and raises only the second event. That event also comes when there
  // is no hit, for "none", and when the destination has the wrong type, for "str".
  EXPECT_EQ(w.Take(10), (std::vector<std::string>{"zadd gs", "zadd dst", "zadd dst", "georadiusstore dst",
                                                  "georadiusstore dst", "zadd dd", "georadiusstore dd",
                                                  "georadiusstore none", "set str", "georadiusstore str"}));
}

// GEOSEARCH differs from GEORADIUS in ways clients can see: a missing key gives an empty array
// instead of nil, unknown or conflicting options are errors, and the messages have their own
// wording.
TEST_F(GeoE2E, Geosearch) {
  auto c = Connect();
  AddSicily(*c, "sic");
  // COUNT without an order returns the nearest hit, Catania, and with DESC the farthest, Palermo.
  // The 400 by 400 km box reaches 200 km each way from its centre. The message about BYRADIUS and
  // BYBOX repeats the command name as the client typed it, which is why one step sends "geosearch"
  // in lower case. A centre at latitude 86 is refused, although GEOADD accepts points up to 90.
  RunSteps(*c, {
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "ASC"}, "[\"Catania\", \"Palermo\"]"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "COUNT", "1"}, "[\"Catania\"]"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "COUNT", "1", "DESC"}, "[\"Palermo\"]"},
      {{"GEOSEARCH", "sic", "FROMMEMBER", "Palermo", "BYRADIUS", "100", "km"}, "[\"Palermo\"]"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYBOX", "400", "400", "km", "ASC", "WITHDIST"},
       "[[\"Catania\", \"56.4412\"], [\"Palermo\", \"190.4425\"]]"},
      {{"GEOSEARCH", "nokey", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "km"}, "[]"},
      {{"GEOSEARCH", "sic", "FROMMEMBER", "Nowhere", "BYRADIUS", "1", "km"},
       "ERR<ERR could not decode requested zset member>"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "86", "BYRADIUS", "1", "km"},
       "ERR<ERR invalid longitude,latitude pair 15.000000,86.000000>"},
      {{"GEOSEARCH", "sic", "BYRADIUS", "1", "km", "ASC", "ANY"},
       "ERR<ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for GEOSEARCH>"},
      {{"geosearch", "sic", "FROMLONLAT", "15", "37", "ASC", "ANY"},
       "ERR<ERR exactly one of BYRADIUS and BYBOX can be specified for geosearch>"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "km", "ANY"},
       "ERR<ERR the ANY argument requires COUNT argument>"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "KM"},
       "ERR<ERR unsupported unit provided. please use M, KM, FT, MI>"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "x", "km"}, "ERR<ERR need numeric radius>"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYBOX", "1", "-1", "km"},
       "ERR<ERR height or width cannot be negative>"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "km", "COUNT", "0"},
       "ERR<ERR COUNT must be > 0>"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "km", "BYBOX", "1", "1", "km"},
       "ERR<ERR syntax error>"},
      {{"GEOSEARCH", "sic", "FROMMEMBER", "Palermo", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "km"},
       "ERR<ERR syntax error>"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "km", "STOREDIST"}, "ERR<ERR syntax error>"},
      {{"GEOSEARCH", "sic", "FROMLONLAT", "15", "37", "BYRADIUS", "1"}, "ERR<ERR syntax error>"},
  });
}

// A box keeps only points within half its height north or south and half its
// width east or west, though the search covers the circle through its corners.
TEST_F(GeoE2E, BoxKeepsItsEdges) {
  // One degree here is about 111.2 km and the box reaches 100 km each way. "corner" at 0.8, 0.8 is
  // about 89 km off on each axis and stays, though it is about 126 km away in a straight line.
  // "north" at 1.2 degrees is about 133 km away, inside the circle of about 141 km through the
  // corners, so only the box check removes it. "east" is about 145 km away, and the 150 km radius
  // search finds all four.
  auto c = Connect();
  RunSteps(*c, {
      {{"GEOADD", "box", "0", "0.5", "in", "0", "1.2", "north", "1.3", "0", "east", "0.8", "0.8", "corner"}, "4"},
      {{"GEOSEARCH", "box", "FROMLONLAT", "0", "0", "BYBOX", "200", "200", "km", "ASC"}, "[\"in\", \"corner\"]"},
      {{"GEOSEARCH", "box", "FROMLONLAT", "0", "0", "BYRADIUS", "150", "km", "ASC"},
       "[\"in\", \"corner\", \"north\", \"east\"]"},
  });
}

// Unlike STORE of GEORADIUS, this command replaces the destination: "old" is gone after the first
// store. A search without hits, or a missing source, deletes the destination and answers 0.
TEST_F(GeoE2E, GeosearchStore) {
  auto c = Connect();
  EventWatcher w;
  ASSERT_TRUE(w.Start(srv->port));
  AddSicily(*c, "src");
  // STOREDIST is a plain flag here, since the destination is already the first argument. The
  // stored distance keeps all its digits, 56441.201334195626, where GEORADIUS stores 56441.201334.
  RunSteps(*c, {
      {{"ZADD", "dst", "1", "old"}, "1"},
      {{"GEOSEARCHSTORE", "dst", "src", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km"}, "2"},
      {{"ZRANGE", "dst", "0", "-1"}, "[\"Palermo\", \"Catania\"]"},
      {{"GEOSEARCHSTORE", "dd", "src", "FROMLONLAT", "15", "37", "BYRADIUS", "100", "km", "STOREDIST"}, "1"},
      {{"ZSCORE", "dd", "Catania"}, "\"56441.201334195626\""},
      {{"GEOSEARCHSTORE", "dst", "src", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "m"}, "0"},
      {{"EXISTS", "dst"}, "0"},
      {{"GEOSEARCHSTORE", "dd", "nosrc", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "m"}, "0"},
      {{"EXISTS", "dd"}, "0"},
      {{"GEOSEARCHSTORE", "dd", "src", "FROMLONLAT", "15", "37", "BYRADIUS", "1", "m", "WITHDIST"},
       "ERR<ERR GEOSEARCHSTORE is not compatible with WITHDIST, WITHHASH and WITHCOORD options>"},
      {{"SET", "end", "x"}, "OK"},
  });
  // A store raises only "geosearchstore", with no "zadd" before it, and an empty result raises
  // "del" for the destination it removes. The last "set end" is a marker: as it must be the
  // seventh event, an extra event from the refused WITHDIST call would push it out of place.
  EXPECT_EQ(w.Take(7), (std::vector<std::string>{"zadd src", "zadd dst", "geosearchstore dst", "geosearchstore dd",
                                                 "del dst", "del dd", "set end"}));
}

// Wide searches look at coarse cells that repeat: every member comes once.
TEST_F(GeoE2E, EachMemberOnce) {
  auto c = Connect();
  std::vector<std::string> add = {"GEOADD", "world"};
  // Nine longitudes from -170 to 150 and five latitudes from -80 to 80 make 45 points. The name
  // holds both coordinates, so no two points share a member name.
  for (int lng = -170; lng <= 170; lng += 40)
    for (int lat = -80; lat <= 80; lat += 40) {
      add.push_back(std::to_string(lng));
      add.push_back(std::to_string(lat));
      add.push_back("p" + std::to_string(lng) + "_" + std::to_string(lat));
    }
  c->Cmd(add);
  // The command name and the key are taken off, then each point accounts for three words: (137 -
  // 2) / 3 = 45.
  const size_t n = (add.size() - 2) / 3;
  // No two places on Earth are much more than 20000 km apart, so a radius of 30000 km must return
  // every point. The smaller radii check only that nothing repeats.
  for (const char* r : {"30000", "20000", "1000"}) {
    Reply res = c->Cmd({"GEOSEARCH", "world", "FROMLONLAT", "0", "0", "BYRADIUS", r, "km"});
    std::set<std::string> uniq;
    for (const auto& e : res.elems) uniq.insert(e.str);
    // The set folds repeated names into one, so the two sizes differ as soon as a member comes
    // twice.
    EXPECT_EQ(uniq.size(), res.elems.size()) << r;
    if (std::string(r) == "30000") {
      EXPECT_EQ(res.elems.size(), n);
    }
  }
}

}  // namespace
}  // namespace velk::test

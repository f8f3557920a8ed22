// Geo area searches: GEORADIUS, GEORADIUSBYMEMBER, GEOSEARCH and
// GEOSEARCHSTORE over the nine cells around a centre.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/keyspace/generic.h"
#include "engine/types/geo.h"
#include "engine/types/geohash.h"
#include "engine/types/typecmd.h"
#include "engine/types/zset.h"
#include "engine/command/call.h"

namespace velk::engine {

using define::C_OK;
using define::NOTIFY_GENERIC;
using define::NOTIFY_ZSET;
using define::OBJ_ZSET;
using util::EqualFold;
using util::Shared;

namespace {

// Searches a sorted set of geohash scores for members near a point, and replies with the hits or
// stores them. The GEORADIUS pair and the GEOSEARCH pair each parse their arguments into a request
// of their own, fix the centre there, and hand a GeoArea in metres to geoSearch. That picks a cell
// size from the radius, scans the score range of the distinct cells and keeps members by computed
// distance. Hits are then sorted and cut to COUNT, in that order, so the cut keeps the nearest or
// farthest. The unit factor travels beside the area because only the reply turns metres back into
// the caller's unit.
constexpr int SORT_NONE = 0;
constexpr int SORT_ASC = 1;
constexpr int SORT_DESC = 2;
// Bounds FROMLONLAT only. GEORADIUS goes through ValidCoords, which accepts latitudes up to 90, so
// latitude 87 passes there and is refused by GEOSEARCH.
constexpr double kMercatorLatLimit = 85.05112878;

// Splits the offset into a north-south leg along the centre's meridian and an east-west leg along
// the member's own parallel, so the width is measured at the member's latitude. Edges count as
// inside. For a box 2000 wide and 1000 high, a member 400 m north and 900 m east passes (400 <=
// 500, 900 <= 1000), while one 600 m north fails.
bool inBox(const GeoArea& a, const geohash::Point& p) {
  double ns = geohash::Distance(a.lng, a.lat, a.lng, p.lat);
  double ew = geohash::Distance(a.lng, p.lat, p.lng, p.lat);
  return ns <= a.height / 2 && ew <= a.width / 2;
}

// Appends the hits of one cell. With `nextScanned` a member exactly on the
// cell's upper end is left to the next cell, so no member comes twice.
void getPointsInRange(const zset* z, uint64_t cell, int step, bool nextScanned, const GeoArea& a,
                      std::vector<STMember>* hits) {
  // A cell number is the top 2*step bits of a hash, and this is the count of bits below it. At
  // step 26 the shift is 12, so one cell covers 4096 consecutive scores.
  const int shift = 64 - 2 * step;
  // Computed in doubles because the end of the topmost cell is 2^64, which would wrap to 0 in a
  // uint64_t. Nothing is rounded, since a cell number has at most 52 bits. At step 26, cell 5 runs
  // from 20480 to 24576.
  const double start = std::ldexp(static_cast<double>(cell), shift);
  const double end = std::ldexp(static_cast<double>(cell + 1), shift);
  skiplist::ZrangeSpec range{start, end, false, false};
  // Relies on the list being in score order: the first score past the end finishes the cell.
  for (const skiplist::SkipListNode* n = z->zsl.FirstInRange(range); n && n->Score <= end; n = ZsetNext(n)) {
    // The end equals the start of the next cell. In the example above, score 24576 belongs to cell
    // 6 and is skipped here when cell 6 is in the scan list too.
    if (nextScanned && n->Score == end) break;
    uint64_t hash = geohash::FromScore(n->Score);
    geohash::Point p = geohash::Decode(hash);
    double dist = geohash::Distance(a.lng, a.lat, p.lng, p.lat);
    // A cell is only a coarse candidate range, so each member is measured. The negated comparison
    // also drops a NaN distance, and a box member must pass both tests.
    if (!(dist <= a.radius) || (a.box && !inBox(a, p))) continue;
    // The name is copied, so the hits stay usable when a store command replaces or changes the
    // very key they were read from.
    hits->push_back(STMember{std::string(n->Ele), n->Score, dist, p.lat, p.lng, hash});
  }
}

// SORT_NONE leaves the cell order of geoSearch. The sort is not stable, so members at equal
// distance may come in either order.
void sortHits(std::vector<STMember>* hits, int sort) {
  if (sort == SORT_ASC)
    std::sort(hits->begin(), hits->end(), [](const STMember& x, const STMember& y) { return x.dist < y.dist; });
  else if (sort == SORT_DESC)
    std::sort(hits->begin(), hits->end(), [](const STMember& x, const STMember& y) { return x.dist > y.dist; });
}

// Zero or a negative count means no limit. The vector is only ever shortened: a count of 3 cuts 10
// hits to the first 3, a count of 20 leaves them alone.
void limitHits(std::vector<STMember>* hits, int64_t count) {
  if (count > 0 && static_cast<uint64_t>(count) < hits->size()) hits->resize(static_cast<size_t>(count));
}

struct WithOptions {
  bool dist = false;
  bool hash = false;
  bool coord = false;
  bool any() const { return dist || hash || coord; }
};

// Without options each hit is a bare name. With any of them it is a nested array whose order is
// fixed as name, distance, hash, coordinates, whatever order the client asked in. The factor is
// metres per unit and must not be 0: 1500 m with a factor of 1000 is sent as "1.5000".
void replyHits(Client* c, const std::vector<STMember>& hits, double factor, WithOptions with) {
  const int extra = with.dist + with.hash + with.coord;
  AddReplyArrayLen(c, static_cast<int64_t>(hits.size()));
  char buf[64];
  for (const STMember& h : hits) {
    if (ReplyBuildingStopped(c)) break;
    if (extra) AddReplyArrayLen(c, 1 + extra);
    AddReplyBulkCBuffer(c, h.name);
    if (!extra) continue;
    if (with.dist) {
      int n = std::snprintf(buf, sizeof buf, "%.4f", h.dist / factor);
      AddReplyBulkCBuffer(c, std::string_view(buf, static_cast<size_t>(n)));
    }
    // Keeps the top 52 bits, 26 per coordinate, which also always fits a positive int64_t.
    if (with.hash) AddReplyLongLong(c, static_cast<int64_t>(h.hash >> 12));
    if (with.coord) {
      AddReplyArrayLen(c, 2);
      // Longitude goes first, the same order in which the commands take a coordinate pair.
      AddReplyHumanLongDouble(c, h.lng);
      AddReplyHumanLongDouble(c, h.lat);
    }
  }
}

// ---- GEORADIUS and GEORADIUSBYMEMBER ----

struct GeoradiusRequest {
  // Radius stays in the caller's unit until Georadius multiplies it by Tometer. An empty StoreKey
  // or StoreDistKey means that option was not given.
  double Lat = 0, Lng = 0, Radius = 0, Tometer = 1;
  WithOptions with;
  int64_t Count = 0;
  int sort = SORT_NONE;
  std::string StoreKey, StoreDistKey;
  // A view into the client's arguments, so it must be used up before georadiusStore rewrites them.
  std::string_view Member;
};

// A number read at single precision.
bool readFloat(std::string_view s, double* out) {
  // The output is written only on success. Narrowing to float changes the value slightly: 0.1
  // becomes about 0.1000000015.
  double v;
  if (!ParseDouble(s, &v)) return false;
  *out = static_cast<double>(static_cast<float>(v));
  return true;
}

// Reads the centre, radius, unit and options; false after the error reply.
bool parseGeoradius(Client* c, bool byMember, GeoradiusRequest* r) {
  // The fixed arguments are read by position, so the caller must supply at least five by member
  // (options start at 5) or six by coordinates (options start at 6).
  Argv argv = c->Args();
  size_t at = 2;
  if (byMember) {
    r->Member = argv[at++];
  } else if (!readFloat(argv[at++], &r->Lng) || !readFloat(argv[at++], &r->Lat)) {
    AddReplyError(c, "ERR value is not a valid float");
    return false;
  }
  if (!readFloat(argv[at++], &r->Radius)) {
    AddReplyError(c, "ERR value is not a valid float");
    return false;
  }
  // Skipped by member, where the centre is not known until Georadius has decoded the member's
  // score.
  if (!byMember && !geohash::ValidCoords(r->Lng, r->Lat)) {
    AddReplyErrorFormat(c, "invalid longitude,latitude pair %f,%f", r->Lng, r->Lat);
    return false;
  }
  if (r->Radius < 0) {
    AddReplyError(c, "radius cannot be negative");
    return false;
  }
  // The lookup returns 0 for an unknown unit. Refusing it here is what lets replyHits divide by
  // Tometer.
  if ((r->Tometer = geoUnitToMeter(argv[at++])) == 0) {
    AddReplyError(c, "unsupported unit provided. please use m, km, ft, mi");
    return false;
  }
  for (; at < argv.size(); at++) {
    std::string_view w = argv[at];
    bool more = at + 1 < argv.size();
    if (EqualFold(w, "WITHCOORD")) {
      r->with.coord = true;
    } else if (EqualFold(w, "WITHDIST")) {
      r->with.dist = true;
    } else if (EqualFold(w, "WITHHASH")) {
      r->with.hash = true;
    } else if (EqualFold(w, "ASC")) {
      r->sort = SORT_ASC;
    } else if (EqualFold(w, "DESC")) {
      r->sort = SORT_DESC;
    } else if (EqualFold(w, "COUNT") || EqualFold(w, "STORE") || EqualFold(w, "STOREDIST")) {
      if (!more) {
        AddReply(c, Shared.SyntaxErr);
        return false;
      }
      std::string_view v = argv[++at];
      if (EqualFold(w, "COUNT")) {
        // An unreadable count becomes 0, which limitHits takes as no limit.
        if (!ParseLongLong(v, &r->Count)) r->Count = 0;
      } else if (EqualFold(w, "STORE")) {
        r->StoreKey.assign(v);
      } else {
        r->StoreDistKey.assign(v);
      }
    }
  }
  // Checked after the loop because the options may come in any order. A store replies with a
  // number, which has no place for per-hit details.
  if ((!r->StoreKey.empty() || !r->StoreDistKey.empty()) && r->with.any()) {
    AddReplyError(c, "STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORDS options");
    return false;
  }
  return true;
}

// Adds the hits into the destination through ZADD (its reply), or replies
// 0 when there are none; the event follows in every case.
void georadiusStore(Client* c, const GeoradiusRequest& r, const std::vector<STMember>& hits) {
  // STORE wins when both destinations were given, and then the scores are geohashes rather than
  // distances.
  const bool byDist = r.StoreKey.empty();
  const std::string dest = byDist ? r.StoreDistKey : r.StoreKey;
  if (hits.empty()) {
    AddReply(c, Shared.Zero);
  } else {
    std::vector<std::string> zargs;
    zargs.reserve(1 + 2 * hits.size());
    zargs.push_back(dest);
    char buf[64];
    for (const STMember& h : hits) {
      // Hits come from cell ranges, so a score lies within 0 to 2^64: at most 20 digits plus a
      // point and six decimals, well inside the buffer.
      std::snprintf(buf, sizeof buf, "%f", byDist ? h.dist : h.score);
      zargs.emplace_back(buf);
      zargs.push_back(h.name);
    }
    // zaddGenericCommand is given only the client, so the rewritten arguments (destination, then
    // score and member pairs) are how the hits reach it. The rewrite has to come first.
    RewriteClientCommandVector(c, RowId::Zadd, std::move(zargs));
    zaddGenericCommand(c, ZADD_NONE);
  }
  KeyEvent(c, NOTIFY_ZSET, "georadiusstore", dest);
}

void Georadius(Client* c, bool byMember) {
  const DataEntry* o = c->db->lookupKeyReadWithFlags(c->argv[1], LOOKUP_NONE);
  // A missing key is answered before the options are parsed, so mistakes in them go unreported in
  // that case.
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (typecmd::WrongType(c, o, OBJ_ZSET)) return;
  GeoradiusRequest r;
  if (!parseGeoradius(c, byMember, &r)) return;
  if (byMember) {
    double score;
    if (zsetScore(o, r.Member, &score) != 0) {
      AddReplyError(c, "member is not in the key object");
      return;
    }
    // Candidates are decoded by the same function, so the centre member is at distance 0 from
    // itself and is found even with a radius of 0.
    geohash::Point p = geohash::Decode(geohash::FromScore(score));
    r.Lng = p.lng;
    r.Lat = p.lat;
  }
  GeoArea area{r.Lng, r.Lat, r.Radius * r.Tometer};
  std::vector<STMember> hits = geoSearch(ZsetOf(o), area);
  sortHits(&hits, r.sort);
  limitHits(&hits, r.Count);
  if (!r.StoreKey.empty() || !r.StoreDistKey.empty()) {
    georadiusStore(c, r, hits);
    return;
  }
  replyHits(c, hits, r.Tometer, r.with);
}

// ---- GEOSEARCH and GEOSEARCHSTORE ----

struct SearchRequest {
  // The area is always in metres, and conversion remembers the unit for the reply. The parser
  // keeps fromMember and fromLonLat from both being set, and likewise byRadius and byBox.
  bool store = false;
  bool storeDist = false;
  WithOptions with;
  bool anyFlag = false;
  int sort = SORT_NONE;
  int64_t count = 0;
  bool fromMember = false, fromLonLat = false;
  bool byRadius = false, byBox = false;
  GeoArea area;
  double conversion = 1;
};

bool extractUnitOrReply(Client* c, std::string_view unit, double* out) {
  if ((*out = geoUnitToMeter(unit)) == 0) {
    AddReplyError(c, "unsupported unit provided. please use M, KM, FT, MI");
    return false;
  }
  return true;
}

bool extractLongLatOrReply(Client* c, Argv words, GeoArea* a) {
  double lng, lat;
  if (getDoubleFromObjectOrReply(c, words[0], &lng) != C_OK) return false;
  if (getDoubleFromObjectOrReply(c, words[1], &lat) != C_OK) return false;
  // Written as a negated range test so that NaN is refused as well. The area is touched only after
  // both numbers pass.
  if (!(lng >= geohash::GEO_LONG_MIN && lng <= geohash::GEO_LONG_MAX && lat >= -kMercatorLatLimit &&
        lat <= kMercatorLatLimit)) {
    AddReplyErrorFormat(c, "invalid longitude,latitude pair %f,%f", lng, lat);
    return false;
  }
  a->lng = lng;
  a->lat = lat;
  return true;
}

bool extractDistanceOrReply(Client* c, Argv words, SearchRequest* r) {
  double radius;
  if (getDoubleFromObjectOrReply(c, words[0], &radius, "need numeric radius") != C_OK) return false;
  if (radius < 0) {
    AddReplyError(c, "radius cannot be negative");
    return false;
  }
  if (!extractUnitOrReply(c, words[1], &r->conversion)) return false;
  r->area.radius = radius * r->conversion;
  return true;
}

bool extractBoxOrReply(Client* c, Argv words, SearchRequest* r) {
  double width, height;
  if (getDoubleFromObjectOrReply(c, words[0], &width, "need numeric width") != C_OK) return false;
  if (getDoubleFromObjectOrReply(c, words[1], &height, "need numeric height") != C_OK) return false;
  if (height < 0 || width < 0) {
    AddReplyError(c, "height or width cannot be negative");
    return false;
  }
  if (!extractUnitOrReply(c, words[2], &r->conversion)) return false;
  r->area.box = true;
  r->area.width = width * r->conversion;
  r->area.height = height * r->conversion;
  // Half the diagonal, which geoSearch needs to choose its cells. A box of 6 by 8 km gives sqrt(9
  // + 16) = 5, so 5000 m.
  r->area.radius = std::sqrt((width / 2) * (width / 2) + (height / 2) * (height / 2)) * r->conversion;
  return true;
}

// One option at argv[*at] (moved past its values); false after the reply.
bool parseSearchOption(Client* c, const DataEntry* src, SearchRequest* r, size_t* at) {
  Argv argv = c->Args();
  const size_t j = *at;
  std::string_view w = argv[j];
  const size_t left = argv.size() - j - 1;
  // Call only after checking `left`, because subspan does not check that n values exist.
  auto values = [&](size_t n) { return argv.subspan(j + 1, n); };
  auto syntax = [&] {
    AddReply(c, Shared.SyntaxErr);
    return false;
  };
  // Each branch also tests that its values are present and that no rival option came earlier. When
  // that fails, the word falls through to the syntax error at the end. Repeating the same option
  // is allowed and the last one wins.
  if (EqualFold(w, "withdist")) {
    r->with.dist = true;
  } else if (EqualFold(w, "withhash")) {
    r->with.hash = true;
  } else if (EqualFold(w, "withcoord")) {
    r->with.coord = true;
  } else if (EqualFold(w, "any")) {
    r->anyFlag = true;
  } else if (EqualFold(w, "asc")) {
    r->sort = SORT_ASC;
  } else if (EqualFold(w, "desc")) {
    r->sort = SORT_DESC;
  } else if (EqualFold(w, "count") && left >= 1) {
    if (getLongLongFromObjectOrReply(c, argv[j + 1], &r->count) != C_OK) return false;
    if (r->count <= 0) {
      AddReplyError(c, "COUNT must be > 0");
      return false;
    }
    *at += 1;
  } else if (EqualFold(w, "storedist") && r->store) {
    r->storeDist = true;
  } else if (EqualFold(w, "frommember") && left >= 1 && !r->fromLonLat) {
    // With no source key the member cannot be resolved, but parsing goes on so that later mistakes
    // are still reported.
    if (src) {
      double score;
      if (argv[j + 1].empty() || zsetScore(src, argv[j + 1], &score) != 0) {
        AddReplyError(c, "could not decode requested zset member");
        return false;
      }
      geohash::Point p = geohash::Decode(geohash::FromScore(score));
      r->area.lng = p.lng;
      r->area.lat = p.lat;
    }
    r->fromMember = true;
    *at += 1;
  } else if (EqualFold(w, "fromlonlat") && left >= 2 && !r->fromMember) {
    if (!extractLongLatOrReply(c, values(2), &r->area)) return false;
    r->fromLonLat = true;
    *at += 2;
  } else if (EqualFold(w, "byradius") && left >= 2 && !r->byBox) {
    if (!extractDistanceOrReply(c, values(2), r)) return false;
    r->area.box = false;
    r->byRadius = true;
    *at += 2;
  } else if (EqualFold(w, "bybox") && left >= 3 && !r->byRadius) {
    if (!extractBoxOrReply(c, values(3), r)) return false;
    r->byBox = true;
    *at += 3;
  } else {
    return syntax();
  }
  return true;
}

bool checkSearchRequest(Client* c, const SearchRequest& r) {
  // Copied to get a terminated string for the %s formats below.
  std::string name(c->argv[0]);
  if (r.store && r.with.any()) {
    AddReplyErrorFormat(c, "%s is not compatible with WITHDIST, WITHHASH and WITHCOORD options", "GEOSEARCHSTORE");
  } else if (!r.fromMember && !r.fromLonLat) {
    AddReplyErrorFormat(c, "exactly one of FROMMEMBER or FROMLONLAT can be specified for %s", name.c_str());
  } else if (!r.byRadius && !r.byBox) {
    // Parsing refuses counts of 0 or less, so a count of 0 further down can only mean that COUNT
    // was absent.
    AddReplyErrorFormat(c, "exactly one of BYRADIUS and BYBOX can be specified for %s", name.c_str());
  } else if (r.anyFlag && r.count == 0) {
    AddReplyError(c, "the ANY argument requires COUNT argument");
  } else {
    return true;
  }
  return false;
}

// GEOSEARCHSTORE counts one change per hit stored; without hits the
// destination goes.
void searchStore(Client* c, const SearchRequest& r, const std::vector<STMember>& hits) {
  const std::string dest(c->argv[1]);
  const StoreRule rule{NOTIFY_ZSET, "geosearchstore", static_cast<int64_t>(hits.size())};
  if (hits.empty()) {
    StoreResult(c, dest, nullptr, 0, rule);
    return;
  }
  EntryPtr zobj(createZsetObject());
  for (const STMember& h : hits) {
    int flags = ZADD_NONE;
    zsetAdd(zobj.get(), h.name, &flags, nullptr, r.storeDist ? h.dist : h.score);
  }
  // Read before the call below, since arguments may be evaluated in any order and zobj could
  // already have been moved from.
  const auto stored = static_cast<int64_t>(zsetLength(zobj.get()));
  StoreResult(c, dest, std::move(zobj), stored, rule);
}

// Serves GEOSEARCH and GEOSEARCHSTORE, not GEORADIUS. The store form has the destination at
// argument 1, which moves the source to 2.
void georadiusGeneric(Client* c, bool store) {
  SearchRequest r;
  r.store = store;
  const size_t srcIndex = store ? 2 : 1;
  const DataEntry* src = c->db->lookupKeyReadWithFlags(c->argv[srcIndex], LOOKUP_NONE);
  if (typecmd::WrongType(c, src, OBJ_ZSET)) return;
  // The parser leaves `at` on the option's last value and the loop steps past it. For GEOSEARCH k
  // FROMLONLAT 13 38 BYRADIUS 5 km, `at` goes 2, 4, then 5, 7, and ends at 8.
  for (size_t at = srcIndex + 1; at < static_cast<size_t>(c->argc); at++)
    if (!parseSearchOption(c, src, &r, &at)) return;
  if (!checkSearchRequest(c, r)) return;
  // Comes after all the checks, so a missing source never hides a bad request. The store form
  // still runs, to remove the destination.
  if (!src) {
    if (store) {
      searchStore(c, r, {});
    } else {
      AddReplyArrayLen(c, 0);
    }
    return;
  }
  // COUNT alone means the nearest ones, which needs a sort before the cut. ANY accepts whichever
  // hits come first in cell order; the cells are still scanned in full.
  if (r.count && !r.anyFlag && r.sort == SORT_NONE) r.sort = SORT_ASC;
  std::vector<STMember> hits = geoSearch(ZsetOf(src), r.area);
  sortHits(&hits, r.sort);
  limitHits(&hits, r.count);
  if (store)
    searchStore(c, r, hits);
  else
    replyHits(c, hits, r.conversion, r.with);
}

}  // namespace

std::vector<STMember> geoSearch(const zset* z, const GeoArea& area) {
  const int step = geohash::EstimateSteps(area.radius, area.lat);
  const uint64_t centre = geohash::EncodeStep(area.lng, area.lat, step);
  // Neighbours can repeat or equal the centre. At step 1 the whole map has only four cells, so
  // nine entries must contain duplicates, and scannedBefore skips them.
  std::array<uint64_t, 9> cells{};
  auto around = geohash::Neighbours(centre, step);
  std::copy(around.begin(), around.end(), cells.begin());
  cells[8] = centre;
  auto scannedBefore = [&](size_t i) { return std::find(cells.begin(), cells.begin() + i, cells[i]) != cells.begin() + i; };
  // Looks at the whole list, not just the earlier part, because the next cell's turn may come
  // before or after this one. For the topmost cell, cell + 1 is larger than any cell number, so
  // its upper end is kept.
  auto scanned = [&](uint64_t cell) { return std::find(cells.begin(), cells.end(), cell) != cells.end(); };
  std::vector<STMember> hits;
  for (size_t i = 0; i < cells.size(); i++) {
    if (scannedBefore(i)) continue;
    getPointsInRange(z, cells[i], step, scanned(cells[i] + 1), area, &hits);
  }
  return hits;
}

void execGeoradius(Client* c) { Georadius(c, false); }
void execGeoradiusbymember(Client* c) { Georadius(c, true); }
void execGeosearch(Client* c) { georadiusGeneric(c, false); }
void execGeosearchstore(Client* c) { georadiusGeneric(c, true); }

}  // namespace velk::engine

// Geo point commands: GEOADD, GEODIST, GEOHASH, GEOPOS.
#include "engine/types/geo.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/keyspace/generic.h"
#include "engine/types/geohash.h"
#include "engine/types/typecmd.h"
#include "engine/types/zset.h"

namespace velk::engine {

using define::C_OK;
using define::OBJ_ZSET;
using util::EqualFold;
using util::Shared;

namespace {

constexpr std::string_view kGeoaddSyntax = "syntax error. Try GEOADD key [x1] [y1] [name1] [x2] [y2] [name2] ... ";
constexpr std::string_view kUnitError = "unsupported unit provided. please use m, km, ft, mi";

// The position of a member, when the sorted set holds it.
bool memberPoint(DataEntry* zobj, std::string_view member, geohash::Point* out) {
  double score;
  if (zsetScore(zobj, member, &score) != 0) return false;
  *out = geohash::Decode(geohash::FromScore(score));
  return true;
}

// A coordinate, or false after the error reply.
bool readCoord(Client* c, std::string_view s, double* out) {
  return getDoubleFromObjectOrReply(c, s, out) == C_OK;
}

}  // namespace

double geoUnitToMeter(std::string_view unit) {
  if (unit == "m") return 1;
  if (unit == "km") return 1000;
  if (unit == "ft") return 0.3048;
  if (unit == "mi") return 1609.34;
  return 0;
}

// Rewritten to ZADD with the hashes as scores; refuses what the codec cannot
// encode before anything changes.
void execGeoAdd(Client* c) {
  Argv argv = c->Args();
  if ((argv.size() - 2) % 3 != 0) {
    AddReplyError(c, kGeoaddSyntax);
    return;
  }
  const size_t points = (argv.size() - 2) / 3;
  // Between rewrites the client's owned vector is empty: its storage is
  // reused rather than allocated per request.
  std::vector<std::string> zargs;
  if (c->argvOwned.empty()) zargs.swap(c->argvOwned);
  zargs.reserve(2 + points * 2);
  zargs.emplace_back("ZADD");
  zargs.emplace_back(argv[1]);
  ScoreBuffer hashes(points);
  char buf[64];
  for (size_t j = 2, k = 0; j < argv.size(); j += 3, k++) {
    double lng, lat;
    if (!readCoord(c, argv[j], &lng) || !readCoord(c, argv[j + 1], &lat)) return;
    if (!geohash::ValidCoords(lng, lat)) {
      AddReplyErrorFormat(c, "invalid longitude,latitude pair %f,%f", lng, lat);
      return;
    }
    // The score is the hash rounded to a double; ZADD gets that double's
    // "%f" text. A whole double below 2^64 prints as its integer digits.
    const double score = static_cast<double>(geohash::Encode(lng, lat));
    hashes.data[k] = score;
    char* end = score < 0x1p64 ? std::to_chars(buf, buf + 24, static_cast<uint64_t>(score)).ptr
                               : std::copy_n("18446744073709551616", 20, buf);
    std::memcpy(end, ".000000", 7);
    zargs.emplace_back(buf, static_cast<size_t>(end + 7 - buf));
    zargs.emplace_back(argv[j + 2]);
  }
  // The hashes of the key and the first member known for this command
  // follow them into the rewritten vector.
  KnownKeyHash& known = c->db->knownHash;
  const char* key = argv[1].data();
  const bool keyHashed = known.key == key;
  const bool memberHashed = argv[4].data() == c->hashedMember;
  ReplaceClientCommandVector(c, std::move(zargs));
  if (keyHashed) known.key = c->argv[1].data();
  if (memberHashed) c->hashedMember = c->argv[3].data();
  zaddScores(c, ZADD_NONE, 2, hashes.data);
  if (keyHashed) known.key = key;
}

void execGeodist(Client* c) {
  Argv argv = c->Args();
  DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (typecmd::WrongType(c, o, OBJ_ZSET)) return;
  if ((argv.size() != 4 && argv.size() != 5) || !EqualFold(argv[0], "GEODIST")) {
    AddReply(c, Shared.SyntaxErr);
    return;
  }
  double factor = 1;
  if (argv.size() == 5 && (factor = geoUnitToMeter(argv[4])) == 0) {
    AddReplyError(c, kUnitError);
    return;
  }
  geohash::Point a, b;
  if (!memberPoint(o, argv[2], &a) || !memberPoint(o, argv[3], &b)) {
    AddReplyNull(c);
    return;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.4f", geohash::Distance(a.lng, a.lat, b.lng, b.lat) / factor);
  AddReplyBulkCBuffer(c, std::string_view(buf, static_cast<size_t>(n)));
}

void execGeohash(Client* c) {
  Argv argv = c->Args();
  DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (typecmd::WrongType(c, o, OBJ_ZSET)) return;
  if (argv.size() < 3 || !EqualFold(argv[0], "GEOHASH")) {
    AddReply(c, Shared.SyntaxErr);
    return;
  }
  AddReplyArrayLen(c, static_cast<int64_t>(argv.size() - 2));
  for (size_t j = 2; j < argv.size(); j++) {
    double score;
    if (!o || zsetScore(o, argv[j], &score) != 0) {
      AddReplyNull(c);
      continue;
    }
    auto text = geohash::Base32(geohash::FromScore(score));
    AddReplyBulkCBuffer(c, std::string_view(text.data(), text.size()));
  }
}

void execGeopos(Client* c) {
  Argv argv = c->Args();
  DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (o && o->Type != OBJ_ZSET) o = nullptr;
  AddReplyArrayLen(c, static_cast<int64_t>(argv.size() - 2));
  for (size_t j = 2; j < argv.size(); j++) {
    geohash::Point p;
    if (!o || !memberPoint(o, argv[j], &p)) {
      AddReplyNullArray(c);
      continue;
    }
    AddReplyArrayLen(c, 2);
    AddReplyHumanLongDouble(c, p.lng);
    AddReplyHumanLongDouble(c, p.lat);
  }
}

}  // namespace velk::engine

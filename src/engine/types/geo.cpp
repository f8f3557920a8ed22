// Geo point commands: GEOADD, GEODIST, GEOHASH, GEOPOS.
#include "engine/types/geo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/command/commands.h"
#include "engine/keyspace/generic.h"
#include "engine/types/geohash.h"
#include "engine/types/typecmd.h"
#include "engine/types/zset.h"
#include "util/number.h"

namespace velk::engine {

using define::C_OK;
using define::OBJ_ZSET;
using util::Shared;

namespace {

constexpr std::string_view kGeoaddSyntax = "syntax error. Try GEOADD key [x1] [y1] [name1] [x2] [y2] [name2] ... ";
constexpr std::string_view kUnitError = "unsupported unit provided. please use m, km, ft, mi";

// The position of a member, when the sorted set holds it.
bool memberPoint(const DataEntry* zobj, std::string_view member, geohash::Point* out) {
  double score;
  if (zsetScore(zobj, member, &score) != 0) return false;
  *out = geohash::Decode(geohash::FromScore(score));
  return true;
}

// A coordinate, or false after the error reply.
bool readCoord(Client* c, std::string_view s, double* out) {
  if (util::ParseDouble(s, out)) return true;
  AddReplyError(c, "value is not a valid float");
  return false;
}

// The longest score text: 2^64 (the top cell) with ".000000".
constexpr size_t kScoreTextMax = 27;

// Writes the "%f" text of a score: a whole double below 2^64 prints as its
// integer digits. Returns the end.
char* writeScoreText(char* out, double score) {
  char* end = score < 0x1p64 ? util::WriteUint64(out, static_cast<uint64_t>(score))
                             : std::copy_n("18446744073709551616", 20, out);
  std::memcpy(end, ".000000", 7);
  return end + 7;
}

// Turns GEOADD key lng lat member ... into ZADD key score member ... in
// place: the members' views move down over the coordinates and the score
// texts go to the client's argvText, so the key and member views (and the
// hashes the scan found for them) stay as they are.
void rewriteAsZadd(Client* c, size_t points, const double* scores) {
  std::string& text = c->argvText;
  if (text.size() < points * kScoreTextMax) text.resize(points * kScoreTextMax);
  std::string_view* argv = c->argv;
  char* at = text.data();
  argv[0] = "ZADD";
  for (size_t k = 0; k < points; k++) {
    char* end = writeScoreText(at, scores[k]);
    argv[2 + 2 * k + 1] = argv[2 + 3 * k + 2];
    argv[2 + 2 * k] = std::string_view(at, static_cast<size_t>(end - at));
    at = end;
  }
  c->argc = static_cast<int>(2 + 2 * points);
  c->cmd = &RowCommand(RowId::Zadd);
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
  ScoreBuffer hashes(points);
  for (size_t j = 2, k = 0; j < argv.size(); j += 3, k++) {
    double lng, lat;
    if (!readCoord(c, argv[j], &lng) || !readCoord(c, argv[j + 1], &lat)) return;
    if (!geohash::ValidCoords(lng, lat)) {
      AddReplyErrorFormat(c, "invalid longitude,latitude pair %f,%f", lng, lat);
      return;
    }
    // The score is the hash rounded to a double.
    hashes.data[k] = static_cast<double>(geohash::Encode(lng, lat));
  }
  rewriteAsZadd(c, points, hashes.data);
  zaddScores(c, ZADD_NONE, 2, hashes.data);
}

void execGeodist(Client* c) {
  Argv argv = c->Args();
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (typecmd::WrongType(c, o, OBJ_ZSET)) return;
  if (argv.size() != 4 && argv.size() != 5) {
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
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (typecmd::WrongType(c, o, OBJ_ZSET)) return;
  if (argv.size() < 3) {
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
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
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

#pragma once
// Geo commands: points held as members of a sorted set whose scores are
// 64-bit geohashes (see geohash.h), the point commands and the area searches.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/command/commands.h"

namespace velk::engine {

struct Client;
struct zset;

// One search hit.
struct STMember {
  std::string name;
  double score = 0;
  double dist = 0;  // metres from the centre
  double lat = 0;
  double lng = 0;
  uint64_t hash = 0;
};

// The area of a search: a circle, or with `box` the rectangle of width by
// height metres (searched as the circle through its corners).
struct GeoArea {
  double lng = 0;
  double lat = 0;
  double radius = 0;  // metres
  bool box = false;
  double width = 0;   // metres
  double height = 0;  // metres
};

// The members of the nine cells around the centre that lie within the area,
// in cell order and, within a cell, in score order; each member once.
std::vector<STMember> geoSearch(const zset* z, const GeoArea& area);

// Metres per unit ("m", "km", "ft", "mi", lower case only); 0 when unknown.
double geoUnitToMeter(std::string_view unit);

void execGeoAdd(Client* c);
void execGeodist(Client* c);
void execGeohash(Client* c);
void execGeopos(Client* c);
void execGeoradius(Client* c);
void execGeoradiusbymember(Client* c);
void execGeosearch(Client* c);
void execGeosearchstore(Client* c);

struct CommandRows;
// Adds the rows of the geo commands to the table's rows.
void RegisterGeoCommands(CommandRows& rows);

}  // namespace velk::engine

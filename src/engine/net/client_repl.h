#pragma once
// Client operations of replication: replica names, the snapshot preamble,
// putting a replica online, copying output, and caching a lost master link.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace velk::engine {

struct Client;
struct Engine;

// The replica's name for log lines.
std::string GetReplicationGetSlaveName(const Client* c);
void CatReplPreamble(Client* c, std::string_view bytes);
// Writes the preamble once: 0 when absent or fully sent; the count written
// with "replpreamble buffer error" when bytes remain; -1 on a write error
// (the client is then closed asynchronously).
int64_t SendPreamble(Client* c, util::Error* err);
void PutSlaveOnline(Client* c);
// This client's output becomes a copy of the source's (no block shared).
void CopyClientOutputBuffer(Client* c, const Client* src);
// Keeps the engine's lost master link for a later partial resynchronisation.
void replicationCacheMaster(Engine& e, Client* c);
// The link to the master is down: no master client, connect again.
void ReplicationHandleMasterDisconnection(Engine& e);

}  // namespace velk::engine

#pragma once
// TLS connections: the second connection table, the TLS listener and the
// handshakes that run off the event-loop thread.
#include <string>

#include "engine/net/connection.h"
#include "util/error.h"

namespace velk::engine {

struct Server;
struct ConnQueue;

extern const ConnectionType CT_TLS;

// The connection of a socket accepted on the TLS port: ACCEPTING, with a
// server-side TLS layer. `authClient` is already part of the settings.
Connection* ConnCreateAcceptedTLS(int fd, const std::string& authClient, const ConnAddr& addr);
// An outgoing TLS connection, not connected yet (state NONE).
Connection* ConnCreateTLS();

// Builds the server-side and client-side TLS settings from the configuration.
util::Error InitTlsConfig(Server& s);
// Opens the TLS listeners on every bind address and registers their accept
// handler.
util::Error ListenTls(Server& s);
void acceptTlsHandler(EventLoop* el, int fd, void* clientData, int mask);

// Hands the connection to a handshake task; the finished connection goes
// into `queue`. `timeoutMs` bounds each wait (1000 when 0 or less). An
// error, made without allocating, when the task cannot start (no memory, no
// thread): the connection stays the caller's.
util::Error connTlsHandshake(Connection* conn, ConnQueue* queue, int64_t timeoutMs);
// At shutdown: the loop takes no more finished handshakes from `s` (its
// queues close, so the thread never waits on a full one), then the
// handshake thread ends, when one was started.
void TlsHandshakesStop(Server& s);
// File event of an outgoing TLS connection waiting for its TCP connect.
void connTCPConnect(EventLoop* el, int fd, void* clientData, int mask);

// Called by the hand-over for each connection taken from a queue: false
// when the connection was closed while its handshake ran (it is released
// here and must not be touched again).
bool TlsHandBack(Connection* conn);

}  // namespace velk::engine

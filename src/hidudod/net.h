#pragma once
// The socket layer under a context: TCP connect (non-blocking or blocking),
// the small socket operations, plain reads and writes, and TLS over an
// already connected descriptor with its handshake on a task of its own.
#include <sys/socket.h>

#include <optional>
#include <string>

#include "hidudod/context.h"
#include "util/error.h"
#include "util/tls.h"

struct addrinfo;

namespace velk::hidudod {

// Longest a TLS handshake of a context may take.
inline constexpr int64_t DUDOD_TLS_HANDSHAKE_MS = 10000;
// Largest connect time-out in seconds.
inline constexpr int64_t __MAX_MSEC = 2147482;

int _dudodContextConnectTcp(DudodContext* c, const std::string& addr, int port,
                            const std::optional<TimeVal>& timeout,
                            const std::string& source_addr);
// The connect call of the address walk (the system's, or a stand-in in tests).
using dudodConnectFn = int (*)(int fd, const sockaddr* addr, socklen_t len);
// Connects over each address of `list` in turn: an address answering
// EHOSTUNREACH is closed and the next one tried; any other failure ends the
// walk. "Can't create socket : addr error" when no address is left.
int dudodConnectAddrList(DudodContext* c, const addrinfo* list, int64_t msec, dudodConnectFn connectFn);
int dudodContextWaitReady(DudodContext* c, int64_t msec, int connectError);
int dudodCheckConnectDone(DudodContext* c, bool* completed);
int dudodCheckSocketError(DudodContext* c);
int dudodSetTcpNoDelay(DudodContext* c);
int DudodSetBlocking(DudodContext* c, bool blocking);
int dudodContextSetTimeout(DudodContext* c, TimeVal tv);
void dudodContextCloseFd(DudodContext* c);
// Milliseconds of a time-out; -1 for none; false when invalid.
bool dudodTimeoutMsec(const std::optional<TimeVal>& tv, int64_t* msec);

int64_t dudodNetRead(DudodContext* c, char* buf, size_t len);
int64_t dudodNetWrite(DudodContext* c);

// TLS. DudodInitiateSSL picks the blocking or non-blocking start by the
// context's mode; its error is returned. A non-empty `serverName` is sent as
// the server name and the peer's certificate must be issued for it.
util::Error DudodInitiateSSL(DudodContext* c, const util::TlsConfig& cfg,
                             const std::string& serverName = "");
util::Error DudodInitiateSSLOnDudodContext(DudodContext* c, const util::TlsConfig& cfg,
                                           const std::string& serverName = "");
// The non-blocking handshake: doTlsHandShake starts its clock once the TCP
// connect has completed; isTlsConnected runs one step on a readiness event.
// False while pending (`want` says for what) or failed (`err` is
// DUDOD_ERR_TLS).
void doTlsHandShake(DudodContext* c);
bool isTlsConnected(DudodContext* c);
int64_t dudodSSLRead(DudodContext* c, char* buf, size_t len);
int64_t dudodSSLWrite(DudodContext* c);
// Releases the TLS layer; the descriptor stays the context's.
void dudodReleaseTls(DudodContext* c);

}  // namespace velk::hidudod

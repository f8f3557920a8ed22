#pragma once
// The exporter's HTTP(S) listener.
#include <functional>
#include <memory>
#include <string>

#include "exporter/exporter.h"

namespace velk::exporter {

// Limits of the listener: slow, idle or many clients must pin neither the
// process's threads nor its descriptors.
// A request's line and headers must arrive within this many milliseconds:
// of the accept for the first request, of its first byte for a later one.
inline constexpr int64_t HTTP_HEAD_TIMEOUT_MS = 2000;
// An answer must leave within this many seconds of its first byte.
inline constexpr int HTTP_IO_TIMEOUT_SEC = 10;
// Longest wait for the next request of a kept-alive connection.
inline constexpr int HTTP_IDLE_TIMEOUT_SEC = 5;
inline constexpr int HTTP_KEEPALIVE_MAX = 100;
// Workers, one request each. A connection takes one only once its request's
// line and headers are in (for HTTPS: once its handshake begins); until then
// the accepting task holds it.
inline constexpr int HTTP_MAX_CONNS = 16;
// Open connections at most: the exporter's share of the process's
// descriptors (conf::DescriptorShares), within these two bounds. One more
// drops the oldest of those waiting for a request, or is closed when none
// waits.
inline constexpr int HTTP_MIN_OPEN = 4;
inline constexpr int HTTP_MAX_OPEN = 1024;
// Bytes of one request read at most: its line and headers. No route takes a
// body, so bodies are never read; a request that has one ends its connection.
inline constexpr size_t HTTP_MAX_REQUEST_HEAD = 16384;

struct HttpServer;

// Checks the pair loads and the minimum version is known.
util::Error CheckServerTLS(const std::string& certFile, const std::string& keyFile,
                           const std::string& minVersion);
// The open connections a share of `share` descriptors allows.
int HttpMaxOpen(uint64_t share);
// The listener with the exporter's routes, holding at most `maxOpen`
// connections; with `https`, TLS 1.2 at least and the pair loaded on every
// handshake.
std::shared_ptr<HttpServer> NewHttpServer(Exporter* e, bool https, const std::string& certFile,
                                          const std::string& keyFile, int maxOpen);
// Listens on host:port and serves until accepting fails; the error then
// (`listening` is called once the listener is open). The connections it
// held are closed, and it returns once the workers answered theirs.
util::Error ListenAndServe(const std::shared_ptr<HttpServer>& srv, const std::string& host, int port,
                           const std::function<void()>& listening = {});

}  // namespace velk::exporter

#pragma once
// The exporter's HTTP(S) listener.
#include <memory>
#include <string>

#include "exporter/exporter.h"

namespace httplib {
class Server;
}

namespace velk::exporter {

// Limits of the listener (the process's threads are not to be pinned by
// slow or idle clients).
inline constexpr int HTTP_IO_TIMEOUT_SEC = 10;
inline constexpr int HTTP_IDLE_TIMEOUT_SEC = 5;
inline constexpr int HTTP_KEEPALIVE_MAX = 100;
inline constexpr int HTTP_MAX_CONNS = 16;

// Checks the pair loads and the minimum version is known.
util::Error CheckServerTLS(const std::string& certFile, const std::string& keyFile,
                           const std::string& minVersion);
// The listener with the exporter's routes; with `https`, TLS 1.2 at least
// and the pair loaded on every handshake.
std::unique_ptr<httplib::Server> NewHttpServer(Exporter* e, bool https, const std::string& certFile,
                                               const std::string& keyFile);

}  // namespace velk::exporter

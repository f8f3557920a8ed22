#pragma once
// The configuration and the server + engine pair that engine unit tests start from.
#include <memory>
#include <string>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/assembly/engine_init.h"
#include "util/util.h"

namespace velk::engine::testing {

// Fields every engine test sets before publishing its configuration.
inline void SetTestConf(conf::Conf& cf) {
  cf.Databases = 16;
  cf.MaxClients = 100;
  cf.Dir = "/tmp";
  cf.DbFileName = "dump.rdb";
  cf.AppendFileName = "apendonly";
  cf.ACLFile = "/nonexistent/users.acl";
}

// A server on a free loopback port and the engine over it, linked both ways
// as start-up links them. Null with err set on failure.
inline Engine* NewTestEngine(const std::string& confFile, int maxClients, std::unique_ptr<Server>* server,
                             util::Error* err) {
  *server = NewServer({"127.0.0.1"}, 0, maxClients, err);
  if (!*server) return nullptr;
  Engine* e = NewEngine(confFile, false, server->get(), (*server)->el, err);
  if (!err->ok()) {
    delete e;
    return nullptr;
  }
  (*server)->engine = e;
  (*server)->el->engine = e;
  return e;
}

}  // namespace velk::engine::testing

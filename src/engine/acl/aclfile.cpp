// The ACL file: loading at start and by ACL LOAD, saving by ACL SAVE.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "conf/conf.h"
#include "engine/acl/acl.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/net/client.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

namespace {

util::Error readWholeFile(const std::string& path, std::string* out) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return util::SysError("open " + path, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::SysError("read " + path, errno);
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

using Registry = std::unordered_map<std::string, std::unique_ptr<User>>;

util::Error lineError(int lineno, std::string_view what) {
  return util::MakeError("ERR Error in ACL file line " + std::to_string(lineno) + ": " + std::string(what));
}

// Builds the users of the file's text; the first bad line, name or rule
// word fails the whole load.
util::Error parseUsers(std::string_view text, Registry* out) {
  int lineno = 0;
  for (std::string_view line : util::SplitViews(text, '\n')) {
    lineno++;
    if (line.empty()) continue;
    std::vector<std::string_view> words = util::SplitViews(line, ' ');
    if (words[0] != "user") return lineError(lineno, "the line does not start with 'user'");
    if (words.size() < 2) return lineError(lineno, "no user name");
    std::string_view name = words[1];
    if (name.find(' ') != std::string_view::npos || name.find('\0') != std::string_view::npos)
      return util::MakeError("ERR Usernames can't contain space or null characters");
    if (out->count(std::string(name)))
      return lineError(lineno, "the user '" + std::string(name) + "' is defined more than once");
    auto u = NewUser(name);
    for (size_t i = 2; i < words.size(); i++) {
      if (words[i].empty()) continue;
      if (util::Error err = u->ACLSetUser(words[i]); !err.ok()) return err;
    }
    (*out)[std::string(name)] = std::move(u);
  }
  return {};
}

// Replaces the registry's users by `fresh`. Users present in both keep their
// object (connections follow), users gone have their connections reset.
void commitUsers(Registry fresh, Client* caller) {
  AclState& st = Acl();
  if (!fresh.count("default")) fresh["default"] = ACLCopyUser(*st.defaultUser);
  for (auto it = st.users.begin(); it != st.users.end();) {
    if (fresh.count(it->first)) {
      ++it;
      continue;
    }
    aclFreeUserAndKillClients(it->second.get(), caller);
    it = st.users.erase(it);
  }
  for (auto& [name, u] : fresh) {
    auto it = st.users.find(name);
    if (it == st.users.end()) {
      st.users.emplace(name, std::move(u));
      continue;
    }
    // Subscribers to channels the user loses close, as after ACL SETUSER.
    if (!u->HasUserFlag(define::USER_FLAG_ALLCHANNELS)) ACLKillPubsubClientsIfNeeded(*it->second, u->channels, caller);
    *it->second = std::move(*u);
  }
  st.defaultUser = st.users["default"].get();
}

}  // namespace

util::Error ACLLoad(Client* caller) {
  std::string text;
  if (util::Error err = readWholeFile(CurrentConf()->ACLFile, &text); !err.ok()) return err;
  Registry fresh;
  if (util::Error err = parseUsers(text, &fresh); !err.ok()) return err;
  commitUsers(std::move(fresh), caller);
  return {};
}

util::Error ACLInit() {
  InitDefaultUser();
  const std::string path = CurrentConf()->ACLFile;
  if (path.empty()) return {};
  util::RemoveStaleTemps(path);
  util::Error err;
  bool exists = util::PathExists(path, &err);
  if (!err.ok()) return err;
  if (!exists) return {};
  if (util::Error lerr = ACLLoad(); !lerr.ok()) return lerr;
  log::Info("ACL file ", path, " is loaded.");
  return {};
}

std::string ACLSaveString() {
  std::string out;
  for (const auto& [name, u] : Acl().users) out += "user " + name + " " + u->aclDescribeUser() + "\n";
  return out;
}

// A new file is readable by its owner only; none goes into a held set.
util::Error ACLSaveFile(const std::string& path) {
  if (util::Error err = util::CheckNotInHeldSet(path); !err.ok()) return err;
  return util::WriteFileAtomic(path, ACLSaveString(), 0600);
}

}  // namespace velk::engine

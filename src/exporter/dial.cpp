/*
 * Opens client connections to a server from an address or a URL, and unpacks its replies into
 * plain C++ values. DialByURL has ParseDialURL split the URL, lays the parts over the caller's
 * options and goes on to DialAddr. That connects, starts TLS if asked, and then logs in and picks
 * the database through Conn::Do; the caller receives the connection only when all of it has
 * worked. The Reply functions take what Do returned and turn a server error or an unexpected type
 * into a util::Error.
 */
#include "exporter/dial.h"

#include <openssl/ssl.h>

#include <charconv>

#include "hidudod/net.h"
#include "util/socket.h"
#include "util/strconv.h"

namespace velk::exporter {

using hidudod::DudodReply;

namespace {

// Decodes percent escapes, so "a%40b" becomes "a@b"; a plus sign stays a plus. On failure out
// holds the part decoded so far.
bool unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Two characters must follow the percent sign, which also keeps the read below within the
    // string.
    if (i + 2 >= s.size()) return false;
    int v = 0;
    auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // The end pointer is checked too, because parsing "4g" succeeds after a single digit.
    if (r.ec != std::errc() || r.ptr != s.data() + i + 3) return false;
    out->push_back(static_cast<char>(v));
    i += 2;
  }
  return true;
}

bool parsePort(std::string_view s, int* port) {
  return util::ParseNumber(s, port) && *port >= 0 && *port <= 65535;
}

// host[:port], with an IPv6 host in square brackets.
bool splitHostPort(std::string_view hp, std::string* host, int* port, bool portOptional) {
  std::string_view portText;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
    }
  } else {
    // The last colon splits the text: "db1:7000" gives host "db1" and port text "7000".
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) {
      *host = std::string(hp);
    } else {
      *host = std::string(hp.substr(0, colon));
      portText = hp.substr(colon + 1);
    }
  }
  // A missing port, or a colon with nothing after it, leaves *port as the caller set it. That is
  // how a default survives.
  if (portText.empty()) return portOptional;
  return parsePort(portText, port);
}

// Used when the caller brings no TLS configuration of its own. Returns null with err set if
// OpenSSL cannot create a context.
std::shared_ptr<util::TlsConfig> defaultRoots(util::Error* err) {
  auto cfg = std::make_shared<util::TlsConfig>();
  cfg->ctx = SSL_CTX_new(TLS_client_method());
  if (!cfg->ctx) {
    *err = util::MakeError("tls: cannot create context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(cfg->ctx, TLS1_2_VERSION);
  // A peer that closes the connection without the TLS closing message then counts as a normal end
  // of stream, not a protocol error.
  SSL_CTX_set_options(cfg->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Trust comes from OpenSSL's default certificate locations, and the next call makes a server
  // certificate that fails verification abort the handshake.
  SSL_CTX_set_default_verify_paths(cfg->ctx);
  SSL_CTX_set_verify(cfg->ctx, SSL_VERIFY_PEER, nullptr);
  return cfg;
}

// Splits into seconds and microseconds: 1500 ms becomes 1 and 500000.
hidudod::TimeVal msToTv(int64_t ms) { return {ms / 1000, (ms % 1000) * 1000}; }

// The server's own error text takes precedence over the caller's type complaint, as it says why
// the command failed.
util::Error commandError(const std::string& what, const DudodReply* r) {
  if (r->ReplyType == hidudod::DUDOD_REPLY_ERROR) return util::MakeError(r->Str);
  return util::MakeError(what);
}

// AUTH and SELECT after the connection is up.
util::Error handshake(Conn* conn, const DialOptions& o) {
  hidudod::ReplyPtr r;
  if (!o.password.empty()) {
    std::vector<std::string_view> argv = {"AUTH"};
    // Without a user name AUTH takes the password alone. A user given without a password sends no
    // AUTH at all.
    if (!o.user.empty()) argv.push_back(o.user);
    argv.push_back(o.password);
    if (util::Error e = conn->Do(argv, &r); !e.ok()) return e;
    // Do succeeds whenever a reply arrives, so a refusal by the server has to be looked for in the
    // reply.
    if (r->ReplyType == hidudod::DUDOD_REPLY_ERROR) return util::MakeError(r->Str);
  }
  // A new connection starts in database 0, so that case needs no round trip.
  if (o.db != 0) {
    // The argument list holds views, so the text needs a variable that outlives the call.
    std::string db = std::to_string(o.db);
    if (util::Error e = conn->Do({"SELECT", db}, &r); !e.ok()) return e;
    if (r->ReplyType == hidudod::DUDOD_REPLY_ERROR) return util::MakeError(r->Str);
  }
  return {};
}

}  // namespace

// Fails on connection trouble only. An error reply from the server still counts as success here,
// and the caller must check the reply type.
util::Error Conn::Do(const std::vector<std::string_view>& argv, hidudod::ReplyPtr* reply) {
  if (hidudod::DudodCommand(c.get(), argv, reply) != hidudod::DUDOD_OK)
    return util::MakeError(c->errstr.empty() ? "connection error" : c->errstr);
  return {};
}

util::Error ParseDialURL(const std::string& url, DialURL* out) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return util::MakeError("invalid URL: missing scheme: " + url);
  std::string scheme = url.substr(0, sep);
  if (scheme == "dudods")
    out->tls = true;
  else if (scheme != "dudod")
    return util::MakeError("invalid URL scheme: " + scheme);
  std::string_view rest = std::string_view(url).substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // Searching from the end lets a raw "@" in the password stay part of the user info.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon ends the user name, so later ones belong to the password.
    size_t colon = userinfo.find(':');
    if (!unescape(userinfo.substr(0, colon), &out->user)) return util::MakeError("invalid URL user info");
    if (colon != std::string_view::npos) {
      // Tells an empty password, as in "u:@h", from none at all; DialByURL overrides the caller's
      // password in the first case only.
      out->hasPassword = true;
      if (!unescape(userinfo.substr(colon + 1), &out->password))
        return util::MakeError("invalid URL user info");
    }
  }
  // Set before the split, which leaves it alone when the address names no port.
  out->port = DIAL_DEFAULT_PORT;
  if (!splitHostPort(authority, &out->host, &out->port, true))
    return util::MakeError("invalid URL address: " + std::string(authority));
  if (out->host.empty()) out->host = "localhost";
  // A lone "/" names no database and leaves out->db untouched.
  if (path.size() > 1) {
    std::string_view dbText = path.substr(1);
    if (!util::ParseNumber(dbText, &out->db) || out->db < 0)
      return util::MakeError("invalid database number: " + std::string(dbText));
  }
  return {};
}

bool MaskURL(const std::string& url, std::string* out) {
  DialURL u;
  if (!ParseDialURL(url, &u).ok()) return false;
  size_t sep = url.find("://");
  std::string_view rest = std::string_view(url).substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos || !u.hasPassword) {
    *out = url;
    return true;
  }
  std::string_view userinfo = authority.substr(0, at);
  // A colon is sure to be found, since hasPassword is set only when the user info has one.
  size_t colon = userinfo.find(':');
  *out = url.substr(0, sep + 3) + std::string(userinfo.substr(0, colon)) + ":xxxxx" +
         std::string(rest.substr(at));
  return true;
}

util::Error DialAddr(const std::string& network, const std::string& addr, const DialOptions& o,
                     std::unique_ptr<Conn>* out) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return util::JoinError({"dial ", network, ": unknown network ", network});
  std::string host;
  int port = 0;
  // An address must name its port here; the default belongs to URLs.
  if (!splitHostPort(addr, &host, &port, false))
    return util::JoinError({"dial ", network, " ", addr, ": missing port in address"});
  hidudod::DudodOptions opts;
  opts.tcp.ip = host.empty() ? "localhost" : host;
  opts.tcp.port = port;
  if (o.connectTimeoutMs > 0) opts.connect_timeout = msToTv(o.connectTimeoutMs);
  // One timeout covers both directions. The read value wins and the write value is the fallback:
  // read 0 and write 2000 give 2 seconds.
  int64_t io = o.readTimeoutMs > 0 ? o.readTimeoutMs : o.writeTimeoutMs;
  if (io > 0) opts.command_timeout = msToTv(io);
  auto conn = std::make_unique<Conn>();
  conn->c = hidudod::DudodConnectWithOptions(opts);
  if (conn->c->err)
    return util::JoinError({"dial tcp ", addr, ": ",
                            conn->c->errstr.empty() ? std::string_view("connect failed") : conn->c->errstr});
  util::SetKeepAlive(conn->c->fd, DIAL_KEEPALIVE_SEC);
  if (o.useTls) {
    util::Error err;
    // err is filled by defaultRoots alone, so the null check below matters only when the caller
    // gave no configuration.
    std::shared_ptr<util::TlsConfig> cfg = o.tls ? o.tls : defaultRoots(&err);
    if (!cfg) return err;
    // The name handed to TLS falls back to the host being dialed, or "localhost" if the address
    // had none.
    std::string name = o.serverName.empty() ? opts.tcp.ip : o.serverName;
    if (util::Error e = hidudod::DudodInitiateSSL(conn->c.get(), *cfg, name); !e.ok()) return e;
  }
  // Runs after TLS is up, so that the password travels encrypted when TLS is in use. On failure
  // the unique_ptr disposes of the connection.
  if (util::Error e = handshake(conn.get(), o); !e.ok()) return e;
  *out = std::move(conn);
  return {};
}

// The options are a copy, so the caller's stay unchanged. TLS and the database come from the URL
// in every case, while user and password replace the caller's only if the URL has them.
util::Error DialByURL(const std::string& url, DialOptions o, std::unique_ptr<Conn>* out) {
  DialURL u;
  if (util::Error e = ParseDialURL(url, &u); !e.ok()) return e;
  o.useTls = u.tls;
  if (!u.user.empty()) o.user = u.user;
  if (u.hasPassword) o.password = u.password;
  o.db = u.db;
  return DialAddr("tcp", util::FormatAddr(u.host, u.port), o, out);
}

// Conversions.

util::Error ReplyString(const DudodReply* r, std::string* out) {
  if (r->ReplyType == hidudod::DUDOD_REPLY_STRING || r->ReplyType == hidudod::DUDOD_REPLY_STATUS ||
      r->ReplyType == hidudod::DUDOD_REPLY_VERB) {
    *out = r->Str;
    return {};
  }
  return commandError("unexpected reply type for a string", r);
}

util::Error ReplyStrings(const DudodReply* r, std::vector<std::string>* out) {
  if (r->ReplyType != hidudod::DUDOD_REPLY_ARRAY) return commandError("unexpected reply type for strings", r);
  out->clear();
  for (const auto& e : r->Element) {
    // A nil element becomes an empty string, which keeps positions aligned with the request but
    // makes it look like an empty value.
    if (e->ReplyType == hidudod::DUDOD_REPLY_NIL) {
      out->emplace_back();
      continue;
    }
    std::string s;
    if (util::Error err = ReplyString(e.get(), &s); !err.ok()) return err;
    out->push_back(std::move(s));
  }
  return {};
}

util::Error ReplyInt64(const DudodReply* r, int64_t* out) {
  if (r->ReplyType == hidudod::DUDOD_REPLY_INTEGER) {
    *out = r->Integer;
    return {};
  }
  return commandError("unexpected reply type for an integer", r);
}

// The pointers are borrowed from r and are valid only while that reply lives.
util::Error ReplyValues(const DudodReply* r, std::vector<const DudodReply*>* out) {
  if (r->ReplyType != hidudod::DUDOD_REPLY_ARRAY && r->ReplyType != hidudod::DUDOD_REPLY_MAP &&
      r->ReplyType != hidudod::DUDOD_REPLY_SET)
    return commandError("unexpected reply type for values", r);
  out->clear();
  for (const auto& e : r->Element) out->push_back(e.get());
  return {};
}

util::Error ReplyStringMap(const DudodReply* r, std::map<std::string, std::string>* out) {
  std::vector<const DudodReply*> vals;
  if (util::Error e = ReplyValues(r, &vals); !e.ok()) return e;
  // Keys and values alternate, so an odd count means a key without a value. Checking before the
  // clear leaves out as it was.
  if (vals.size() % 2 != 0) return util::MakeError("expects even number of values result");
  out->clear();
  for (size_t i = 0; i < vals.size(); i += 2) {
    std::string k, v;
    if (util::Error e = ReplyString(vals[i], &k); !e.ok()) return e;
    // Integer values are accepted and written as decimal text, while keys must be strings. If a
    // key repeats, its last value stays.
    if (vals[i + 1]->ReplyType == hidudod::DUDOD_REPLY_INTEGER)
      v = std::to_string(vals[i + 1]->Integer);
    else if (util::Error e = ReplyString(vals[i + 1], &v); !e.ok())
      return e;
    (*out)[k] = v;
  }
  return {};
}

}  // namespace velk::exporter

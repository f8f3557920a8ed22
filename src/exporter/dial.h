#pragma once
// The exporter's connection to its server: dial by URL ("dudod://" or
// "dudods://") or by network and address on the client's blocking mode,
// with time-outs, AUTH, database selection and TLS; one command and one
// reply at a time, and the reply conversions the scrape uses.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hidudod/context.h"
#include "util/error.h"
#include "util/tls.h"

namespace velk::exporter {

inline constexpr int DIAL_DEFAULT_PORT = 6359;
inline constexpr int DIAL_KEEPALIVE_SEC = 300;

struct DialOptions {
  int64_t connectTimeoutMs = 0;  // 0: none
  int64_t readTimeoutMs = 0;
  int64_t writeTimeoutMs = 0;
  std::string user;
  std::string password;
  bool useTls = false;
  std::shared_ptr<util::TlsConfig> tls;  // none: the default roots
  std::string serverName;                // empty: the host
  int db = 0;
};

struct Conn {
  std::unique_ptr<hidudod::DudodContext> c;
  // Sends one command and reads its reply; transport failures only.
  util::Error Do(const std::vector<std::string_view>& argv, hidudod::ReplyPtr* reply);
};

// The parts of a dial URL.
struct DialURL {
  bool tls = false;
  std::string host;
  int port = DIAL_DEFAULT_PORT;
  std::string user;
  std::string password;
  bool hasPassword = false;
  int db = 0;
};
util::Error ParseDialURL(const std::string& url, DialURL* out);
// The URL with its password shown as "xxxxx"; false when it can't be read.
bool MaskURL(const std::string& url, std::string* out);

util::Error DialByURL(const std::string& url, DialOptions o, std::unique_ptr<Conn>* out);
util::Error DialAddr(const std::string& network, const std::string& addr, const DialOptions& o,
                     std::unique_ptr<Conn>* out);

// Reply conversions: an error reply is passed on as the error, a reply of
// another shape is an error too.
util::Error ReplyString(const hidudod::DudodReply* r, std::string* out);
util::Error ReplyStrings(const hidudod::DudodReply* r, std::vector<std::string>* out);
util::Error ReplyInt64(const hidudod::DudodReply* r, int64_t* out);
util::Error ReplyValues(const hidudod::DudodReply* r, std::vector<const hidudod::DudodReply*>* out);
util::Error ReplyStringMap(const hidudod::DudodReply* r, std::map<std::string, std::string>* out);

}  // namespace velk::exporter

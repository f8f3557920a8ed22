/*
 * Encodes commands as RESP arrays of bulk strings, sends them over a blocking socket and parses
 * the answers into Reply trees. Received bytes are appended to the client's buf, and the parser,
 * ReadLine and ReadRaw take what they need from its front, so surplus bytes wait there for the
 * next call. Replies carry no tag that ties them to a command, so they must be read in the order
 * the commands were sent.
 */
#include "support/resp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace velk::test {

RespClient::~RespClient() { Close(); }

bool RespClient::Connect(const std::string& host, int port) {
  Close();
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  // A host name can resolve to several addresses, IPv6 and IPv4 alike; the first that accepts wins
  // and the rest stay untried.
  for (addrinfo* a = res; a; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s < 0) continue;
    if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd = s;
      break;
    }
    close(s);
  }
  freeaddrinfo(res);
  return fd >= 0;
}

void RespClient::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
  // Leftover bytes belong to the old connection and would be taken for the first reply on the next
  // one.
  buf.clear();
}

bool RespClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Appends `args` as one command, each argument copied once.
void appendCommand(std::string& out, const std::vector<std::string>& args) {
  // A roomy estimate that spares regrowth: the command GET k reserves 16 + 27 + 25 = 68 bytes and
  // needs 20.
  size_t size = 16;
  for (const auto& a : args) size += a.size() + 24;
  out.reserve(out.size() + size);
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

}  // namespace

std::string EncodeCommand(const std::vector<std::string>& args) {
  std::string out;
  appendCommand(out, args);
  return out;
}

bool RespClient::Send(const std::vector<std::string>& args) { return SendRaw(EncodeCommand(args)); }

namespace {

// Reads more bytes into buf; false on time-out, error or EOF.
bool fill(RespClient& c) {
  // timeoutMs bounds one wait for more bytes, not a whole reply: a reply that keeps arriving in
  // pieces may take longer in all.
  pollfd p{c.fd, POLLIN, 0};
  int r = poll(&p, 1, c.timeoutMs);
  if (r <= 0) return false;
  char tmp[65536];
  ssize_t n = recv(c.fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  c.buf.append(tmp, static_cast<size_t>(n));
  return true;
}

// Largest element count reserved ahead: a count read from the wire is not
// trusted for more.
constexpr long long kReserveMost = 1 << 16;

struct replyParser {
  std::string& buf;
  const std::function<bool()>& fill;
  size_t pos = 0;

  // The next line without its end; valid until the next fill.
  bool line(std::string_view& out) {
    // pos moves only once the line end is here, so a line split between two reads is searched
    // again from its start.
    for (;;) {
      size_t e = buf.find("\r\n", pos);
      if (e != std::string::npos) {
        out = std::string_view(buf).substr(pos, e - pos);
        pos = e + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool bytes(size_t n, std::string& out) {
    // The 2 is the line end after the payload. For "$5\r\nhello\r\n" pos is 4 after the header
    // line, so 4 + 5 + 2 = 11 bytes must be there, and pos ends at 11.
    while (buf.size() < pos + n + 2)
      if (!fill()) return false;
    out.assign(buf, pos, n);
    pos += n + 2;
    return true;
  }

  static bool number(std::string_view text, long long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  }

  bool parse(Reply& r) {
    std::string_view l;
    if (!line(l) || l.empty()) return false;
    r.type = l[0];
    std::string_view rest = l.substr(1);
    switch (r.type) {
      case '+': case '-': case ',': case '(':
        r.str = rest;
        return true;
      case ':': {
        long long v = 0;
        if (!number(rest, v)) return false;
        r.integer = v;
        return true;
      }
      case '#':
        r.integer = rest == "t" ? 1 : 0;
        return true;
      case '_':
        r.null = true;
        return true;
      case '$': case '=': case '!': {
        long long n = 0;
        if (!number(rest, n)) return false;
        // A negative length is the RESP2 null: no payload and no further line end follow it.
        if (n < 0) { r.null = true; return true; }
        return bytes(static_cast<size_t>(n), r.str);
      }
      case '*': case '~': case '>': case '%': case '|': {
        long long n = 0;
        if (!number(rest, n)) return false;
        if (n < 0) { r.null = true; return true; }
        // A map header counts pairs, so %2 is followed by four elements: key, value, key, value.
        if (r.type == '%' || r.type == '|') n *= 2;
        r.elems.reserve(static_cast<size_t>(std::min(n, kReserveMost)));
        for (long long i = 0; i < n; i++) {
          r.elems.emplace_back();
          if (!parse(r.elems.back())) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }
};

}  // namespace

Reply ReadReply(std::string& buf, const std::function<bool()>& more) {
  replyParser p{buf, more};
  Reply r;
  // buf is cut only after a whole reply was parsed. On failure the bytes stay, so a later call
  // starts at the same reply again, with whatever has arrived since.
  if (!p.parse(r)) return Reply{};
  buf.erase(0, p.pos);
  return r;
}

Reply RespClient::Read() {
  return ReadReply(buf, [this] { return fill(*this); });
}

Reply RespClient::Cmd(const std::vector<std::string>& args) {
  if (!Send(args)) return Reply{};
  return Read();
}

std::vector<Reply> RespClient::Pipeline(const std::vector<std::vector<std::string>>& cmds) {
  std::string wire;
  for (const auto& args : cmds) appendCommand(wire, args);
  // The slots start as type 0, which is what the caller sees in all of them when sending fails.
  std::vector<Reply> out(cmds.size());
  if (!SendRaw(wire)) return out;
  for (Reply& r : out) r = Read();
  return out;
}

std::string RespClient::ReadLine() {
  for (;;) {
    size_t end;
    while ((end = buf.find('\n')) == std::string::npos) {
      if (!fill(*this)) {
        buf.clear();  // the partial line is consumed, as a line read to its end
        return "";
      }
    }
    std::string line = buf.substr(0, end + 1);
    buf.erase(0, end + 1);
    if (line.size() > 1) return line;
  }
}

std::string RespClient::ReadRaw(size_t n) {
  while (buf.size() < n)
    if (!fill(*this)) break;
  // substr stops at the end of buf, so a time-out yields the bytes that did arrive, and just those
  // are erased.
  std::string out = buf.substr(0, n);
  buf.erase(0, out.size());
  return out;
}

bool RespClient::WaitClosed(int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    // A peer that closes with unread input sends a reset instead of an orderly end; that counts as
    // closed too.
    if (n < 0) return errno == ECONNRESET;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

std::string Show(const Reply& r) {
  if (r.type == 0) return "<no reply>";
  if (r.null) return "(nil)";
  switch (r.type) {
    case ':': case '#': return std::to_string(r.integer);
    case '-': return "ERR<" + r.str + ">";
    case '+': return r.str;
    case '*': case '~': case '>': case '%': case '|': {
      std::string s = "[";
      for (size_t i = 0; i < r.elems.size(); i++) s += (i ? ", " : "") + Show(r.elems[i]);
      return s + "]";
    }
    default: return "\"" + r.str + "\"";
  }
}

std::string InfoField(const std::string& info, const std::string& name) {
  // The added newline lets the first line match like any other, and searching for the newline
  // before the name keeps a longer name that merely ends in it from matching.
  std::string text = "\n" + info;
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  // With info "a:1\r\n" and name "a" the match is at 0, the value starts at 3 and ends at 4,
  // giving "1". Without a line end the rest of the text is returned.
  return text.substr(at, text.find("\r\n", at) - at);
}

std::string InfoField(RespClient& c, const std::string& name) { return InfoField(c.Cmd({"INFO"}).str, name); }

}  // namespace velk::test

// The rows' redactions: what MONITOR and the slow log show of arguments
// that carry passwords.
#include "engine/command/commands.h"
#include "util/util.h"

namespace velk::engine {

namespace {

const std::string kRedacted = "(redacted)";

void redact(std::vector<std::string>* out, size_t i) {
  if (i < out->size()) (*out)[i] = kRedacted;
}

bool argIs(Argv argv, size_t i, std::string_view word) { return i < argv.size() && util::EqualFold(argv[i], word); }

}  // namespace

// AUTH [user] password: every argument.
void authRedact(Argv, std::vector<std::string>* out) {
  for (size_t i = 1; i < out->size(); i++) redact(out, i);
}

// HELLO [protover [AUTH user password] [SETNAME name]].
void helloRedact(Argv argv, std::vector<std::string>* out) {
  for (size_t i = 2; i < argv.size(); i++) {
    if (argIs(argv, i, "AUTH")) {
      redact(out, i + 2);
      i += 2;
    } else if (argIs(argv, i, "SETNAME")) {
      i++;
    }
  }
}

// MIGRATE ... [AUTH password] [AUTH2 user password] [KEYS key ...].
void migrateRedact(Argv argv, std::vector<std::string>* out) {
  for (size_t i = 6; i < argv.size(); i++) {
    if (argIs(argv, i, "AUTH")) {
      redact(out, i + 1);
      i++;
    } else if (argIs(argv, i, "AUTH2")) {
      redact(out, i + 2);
      i += 2;
    } else if (argIs(argv, i, "KEYS")) {
      break;
    }
  }
}

// CONFIG SET requirepass / masterauth.
void configRedact(Argv argv, std::vector<std::string>* out) {
  if (!argIs(argv, 1, "SET")) return;
  for (size_t i = 2; i + 1 < argv.size(); i += 2)
    if (argIs(argv, i, "requirepass") || argIs(argv, i, "masterauth")) redact(out, i + 1);
}

// ACL SETUSER: the password rules (>, <, #, !).
void aclRedact(Argv argv, std::vector<std::string>* out) {
  if (!argIs(argv, 1, "SETUSER")) return;
  for (size_t i = 3; i < argv.size(); i++) {
    std::string_view r = argv[i];
    if (!r.empty() && (r[0] == '>' || r[0] == '<' || r[0] == '#' || r[0] == '!')) redact(out, i);
  }
}

}  // namespace velk::engine

#pragma once
// acl/: access-control users and their rule words, the permission checks,
// the ACL log, the ACL file and the ACL and AUTH commands. It may call net/
// (clients, replies), command/ (the command table, key extraction) and the
// engine record and client registry of core/.
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "define/define.h"
#include "util/error.h"
#include "util/pattern.h"

namespace velk::engine {

struct Client;
struct Command;
struct Engine;

using define::USER_FLAG;

// An access-control user.
struct User {
  std::string name;
  USER_FLAG flags = define::USER_FLAG_DISABLED;
  // Bit n permits the command whose id is n.
  std::array<uint64_t, define::USER_COMMAND_BITS_COUNT / 64> allowedCommands{};
  // Subcommands permitted although the command's bit is clear, by command id.
  std::map<uint64_t, std::vector<std::string>> allowedSubcommands;
  // Key and channel patterns, compiled when set for the checks.
  std::vector<util::Glob> patterns;
  std::vector<std::string> passwords;  // SHA-256 digests, lower-case hex
  std::vector<util::Glob> channels;

  bool HasUserFlag(USER_FLAG f) const { return (flags & f) != 0; }
  const std::string& GetName() const { return name; }
  const std::vector<util::Glob>& GetChannels() const { return channels; }
  bool CommandBit(uint64_t id) const;
  void SetCommandBit(uint64_t id, bool on);

  // Applies one rule word; the error text is what the client sees. On an
  // error nothing of the word was applied.
  util::Error ACLSetUser(std::string_view word);
  void aclResetSubcommandsForCommand(uint64_t id) { allowedSubcommands.erase(id); }
  void aclResetSubcommands() { allowedSubcommands.clear(); }
  bool aclSetUserCommandBitsForCategory(std::string_view category, bool allow);
  // Commands of the category whose bit is set and clear; false when the
  // category does not exist.
  bool aclCountCategoryBitsForUser(std::string_view category, int* on, int* off) const;
  std::string aclDescribeUser() const;
  std::string aclDescribeUserCommandRules() const;
};

bool aclCheckPasswordHash(std::string_view hash);
// The id of the named command (any case): by its own name, else by the name
// the rename rules give clients; false when unknown.
bool aclGetCommandID(std::string_view name, uint64_t* id);
std::unique_ptr<User> NewUser(std::string_view name);
std::unique_ptr<User> ACLCopyUser(const User& u);

struct ACLLogEntry {
  uint64_t count = 1;
  int reason = 0;
  int context = define::ACL_LOG_CTX_TOPLEVEL;
  std::string object;
  std::string username;
  int64_t ctime = 0;
  std::string cinfo;
};

inline constexpr int64_t ACL_LOG_GROUPING_MAX_TIME_DELTA = 60000;
inline constexpr int ACL_LOG_GROUPING_SCAN = 10;
// Bytes an entry keeps of the refused key, channel or user name, and of
// the client's description; longer texts keep a prefix that says how many
// bytes were left out.
inline constexpr size_t ACL_LOG_MAX_OBJECT = 128;
inline constexpr size_t ACL_LOG_MAX_CLIENT_INFO = 1024;

// The users by name, the user "default" and the ACL log, kept by the engine.
struct AclState {
  std::unordered_map<std::string, std::unique_ptr<User>> users;
  User* defaultUser = nullptr;
  // Held by connections and scripts whose user was removed until they
  // close: disabled, no commands, no keys.
  User removed;
  std::list<ACLLogEntry> log;  // newest first
};

// The state of the process's engine (created on first use).
AclState& Acl();

// Registry.
User* ACLGetUserByName(std::string_view name);
User* DefaultUser();
// Whether a new connection must authenticate before it runs commands.
bool DefaultUserNeedsAuth();
void InitDefaultUser();
void ACLUpdateDefaultUserPassword(std::string_view password);
// Removes the named users, resetting their connections; -1 with `err` set
// when "default" is among them.
int DelUser(const std::vector<std::string_view>& names, Client* caller, util::Error* err);
// ACL LIST lines.
std::vector<std::string> ACLList();
// ACL CAT as protocol text; an error for an unknown category.
util::Error ACLCat(std::string_view category, std::string* out);
// ACL GENPASS password of `bits` bits.
util::Error GenPass(int64_t bits, std::string* out);
void GetUserDescribeResp3(std::string_view name, Client* c);

// Checks.
int ACLCheckCommandPerm(const User& u, const Command& cmd, std::span<const std::string_view> argv,
                        std::string* denied);
int ACLCheckPubsubPerm(const User& u, std::span<const std::string_view> items, bool literal,
                       std::string* denied);
int aclCheckPubsubChannelPerm(std::string_view item, const std::vector<util::Glob>& allowed, bool literal);
// The permission check of the request path, EXEC and scripts; no user passes.
int ACLCheckAllPerm(const User* u, const Command& cmd, std::span<const std::string_view> argv,
                    std::string* denied);
// The same for a client's user, passing a user who holds every command, key
// and channel without a look at the arguments.
int ACLCheckAllPerm(Client* c, Command* cmd, std::span<const std::string_view> argv, std::string* denied);
bool ACLCheckUserCredentials(std::string_view user, std::string_view pass);
int ACLAuthenticateUser(Client* c, std::string_view user, std::string_view pass);
void AddACLLogEntry(Client* c, std::string_view object, int reason, std::string_view user);
std::string GetACLLog(int64_t count);
void ACLLogClear();
// The reason EXEC gives for a refusal code.
std::string_view ACLDeniedReason(int code);
void aclFreeUserAndKillClients(User* u, Client* caller);
void ACLKillPubsubClientsIfNeeded(const User& before, const std::vector<util::Glob>& newChannels,
                                  Client* caller);

// The ACL file.
util::Error ACLInit();
// The caller's connection closes after its reply when its user is gone.
util::Error ACLLoad(Client* caller = nullptr);
std::string ACLSaveString();
// Writes the ACL file safely; the error text is the reply.
util::Error ACLSaveFile(const std::string& path);

// Command handlers.
void execACL(Client* c);
void execAuth(Client* c);


struct CommandRows;
// Adds the rows of the access control commands to the table's rows.
void RegisterAclCommands(CommandRows& rows);

}  // namespace velk::engine

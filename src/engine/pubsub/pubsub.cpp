// Publish/subscribe registries, delivery and commands.
#include "util/util.h"
#include "engine/pubsub/pubsub.h"

#include <optional>
#include <vector>

#include "conf/conf.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"
#include "engine/core/engine.h"
#include "engine/keyspace/entry.h"
#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/command/call.h"
#include "util/shared.h"

namespace velk::engine {

namespace {

using util::Shared;

// Header of a confirmation or message: an array under RESP2, a push under RESP3.
void addPubsubHeader(Client* c, int n) {
  // The RESP2 branch indexes a shared table of ready headers, so n has to lie within that table;
  // the callers here pass 3 or 4.
  if (c->resp >= 3)
    AddReplyPushLen(c, n);
  else
    AddReply(c, Shared.Mbulkhdr[n]);
}

// `count`: the client's subscriptions after this one.
void addConfirmation(Client* c, std::string_view kind, const std::string_view* name, size_t count) {
  addPubsubHeader(c, 3);
  AddReply(c, kind);
  // The name is null when a bare unsubscribe found nothing to remove. A null element still has to
  // be sent, because the header has already promised three.
  if (name)
    AddReplyBulk(c, *name);
  else
    AddReplyNull(c);
  AddReplyLongLong(c, static_cast<int64_t>(count));
}

// Reads the live count, so it has to run after the subscription was added or removed. subscribeAll
// confirms only once all names are in, and therefore passes its own running count instead.
void addConfirmation(Client* c, std::string_view kind, const std::string_view* name) {
  addConfirmation(c, kind, name, c->ClientSubscriptionsCount());
}

void addMessage(Client* c, std::string_view channel, std::string_view msg) {
  addPubsubHeader(c, 3);
  AddReply(c, Shared.MessageBulk);
  AddReplyBulk(c, channel);
  AddReplyBulk(c, msg);
}

// The pattern travels ahead of the channel so that a client with several patterns can tell which
// of them matched; it gets one such message for each match.
void addPMessage(Client* c, std::string_view pattern, std::string_view channel, std::string_view msg) {
  addPubsubHeader(c, 4);
  AddReply(c, Shared.PMessageBulk);
  AddReplyBulk(c, pattern);
  AddReplyBulk(c, channel);
  AddReplyBulk(c, msg);
}

std::list<pubsubPattern*>& patterns(Engine& e) { return e.pubsub_patterns; }


// Channels and patterns share the one count, so dropping the last channel keeps the flag while a
// pattern remains.
void leavePubsubModeIfDone(Client* c) {
  if (c->ClientSubscriptionsCount() == 0) c->RemoveFlags(CLIENT_PUBSUB);
}

}  // namespace

// A channel subscription is recorded twice, in the client's own set and in the engine's list for
// that channel, and both have to change together. The client is charged before either is touched,
// which is why a refusal has nothing to undo.
SubscribeResult pubsubSubscribeChannel(Engine& e, Client* c, std::string_view channel) {
  std::string name(channel);
  // Also keeps the client from entering the channel's list twice, which would deliver each message
  // twice.
  if (c->pubsub_channels.contains(name)) return SubscribeResult::Had;
  if (!KeepClientRecords(c, KeptNameBytes(channel.size()))) return SubscribeResult::Refused;
  c->pubsub_channels.insert(name);
  // The index operator creates the list for a channel's first subscriber. The name is moved from
  // here, so this must stay its last use.
  e.pubsub_channels[std::move(name)].push_back(c);
  return SubscribeResult::Added;
}

bool pubsubUnsubscribeChannel(Engine& e, Client* c, std::string_view channel, bool notify) {
  // Keep the name alive: it may be the client's own set element.
  std::string name(channel);
  bool removed = false;
  auto it = c->pubsub_channels.find(name);
  if (it != c->pubsub_channels.end()) {
    c->pubsub_channels.erase(it);
    // Gives back exactly what subscribing charged: the same formula over the same name length.
    ReleaseClientRecords(c, KeptNameBytes(name.size()));
    removed = true;
    auto reg = e.pubsub_channels.find(name);
    if (reg != e.pubsub_channels.end()) {
      reg->second.remove(c);
      // PUBSUB CHANNELS lists the keys of this map without looking at the lists, so a channel
      // without subscribers must not stay in it.
      if (reg->second.empty()) e.pubsub_channels.erase(reg);
    }
  }
  // Confirms even when the client was not subscribed, so a request naming three channels gets
  // three confirmations. The count in it is read after the removal.
  if (notify) {
    std::string_view v(name);
    addConfirmation(c, Shared.UnsubscribeBulk, &v);
  }
  return removed;
}

namespace {
// What a pattern subscription keeps: the name twice and the compiled form.
uint64_t KeptPatternBytes(const util::Glob& glob) { return KeptNameBytes(glob.Text().size()) + glob.HeldBytes(); }
}  // namespace

// Three records are tied together: subs.order holds the text, the engine's list holds the compiled
// pattern, and subs.index maps the text to the positions in both, so that unsubscribing needs no
// search through either list.
SubscribeResult pubsubSubscribePattern(Engine& e, Client* c, std::string_view pattern) {
  PatternSubs& subs = c->pubsub_patterns;
  if (subs.index.contains(pattern)) return SubscribeResult::Had;
  // Compiled before the charge, since the charge includes the bytes the compiled form holds.
  util::Glob glob(pattern);
  if (!KeepClientRecords(c, KeptPatternBytes(glob))) return SubscribeResult::Refused;
  auto own = subs.order.emplace(subs.order.end(), pattern);
  auto reg = patterns(e).insert(patterns(e).end(), new pubsubPattern{c, std::move(glob)});
  // The key is a view of the string stored in subs.order, not of the argument, whose bytes need
  // not outlive the request.
  subs.index.emplace(std::string_view(*own), PatternSubs::Ref{own, reg});
  return SubscribeResult::Added;
}

bool pubsubUnsubscribePattern(Engine& e, Client* c, std::string_view pattern, bool notify) {
  // Keep the name alive: it may be the client's own list element.
  std::string name(pattern);
  PatternSubs& subs = c->pubsub_patterns;
  auto it = subs.index.find(std::string_view(name));
  bool removed = it != subs.index.end();
  if (removed) {
    // Copied out because erasing the index entry destroys the positions it holds.
    PatternSubs::Ref ref = it->second;
    // The entry goes before the string in subs.order, which its key points into.
    subs.index.erase(it);
    auto* sub = *ref.reg;
    // The size is worked out from the compiled pattern, so this has to come before the delete.
    ReleaseClientRecords(c, KeptPatternBytes(sub->pattern));
    // The engine's list holds plain pointers; erasing the node alone would leak the subscription.
    delete sub;
    patterns(e).erase(ref.reg);
    subs.order.erase(ref.own);
  }
  if (notify) {
    std::string_view v(name);
    addConfirmation(c, Shared.PUnsubscribeBulk, &v);
  }
  return removed;
}

int PubsubUnsubscribeAllChannels(Engine& e, Client* c, bool notify) {
  // Works on copies, since each removal erases from the very set the names come from.
  std::vector<std::string> names(c->pubsub_channels.begin(), c->pubsub_channels.end());
  int count = 0;
  for (const auto& n : names)
    if (pubsubUnsubscribeChannel(e, c, n, notify)) count++;
  // A client without channels still gets one reply, carrying a null name.
  if (notify && count == 0) addConfirmation(c, Shared.UnsubscribeBulk, nullptr);
  return count;
}

// Each confirmation shows the count left at that moment: a client with three patterns and no
// channels sees 2, 1 and 0.
int PubsubUnsubscribeAllPatterns(Engine& e, Client* c, bool notify) {
  std::vector<std::string> names(c->pubsub_patterns.begin(), c->pubsub_patterns.end());
  int count = 0;
  for (const auto& n : names)
    if (pubsubUnsubscribePattern(e, c, n, notify)) count++;
  if (notify && count == 0) addConfirmation(c, Shared.PUnsubscribeBulk, nullptr);
  return count;
}

// Counts deliveries, not clients: a client subscribed to "news" and to the patterns "n*" and "*s"
// gets three messages for one publish to "news" and adds 3 to the result.
int pubsubPublishMessage(Engine& e, std::string_view channel, std::string_view message) {
  int receivers = 0;
  if (!e.pubsub_channels.empty()) {
    auto it = e.pubsub_channels.find(std::string(channel));
    if (it != e.pubsub_channels.end()) {
      for (Client* c : it->second) {
        addMessage(c, channel, message);
        receivers++;
      }
    }
  }
  // Every pattern subscription is tried on every publish, so the cost grows with their number,
  // even when several clients hold the same pattern.
  for (pubsubPattern* pp : e.pubsub_patterns) {
    if (!pp->pattern.Match(channel)) continue;
    addPMessage(pp->client, pp->pattern.Text(), channel, message);
    receivers++;
  }
  return receivers;
}

// Commands.

namespace {

using SubscribeFn = SubscribeResult (*)(Engine&, Client*, std::string_view);
using UnsubscribeFn = bool (*)(Engine&, Client*, std::string_view, bool);

// Subscribes to every name of the request or to none: when one would take
// the client past what it may keep, those added go again and the request is
// refused. Then each name is confirmed.
void subscribeAll(Client* c, std::string_view kind, SubscribeFn add, UnsubscribeFn remove) {
  Engine& e = *c->engine;
  const Argv names = c->Args().subspan(1);
  // Marks the names this request really added, so that a rollback leaves older subscriptions
  // alone. A name given twice is marked only the first time.
  std::vector<bool> added(names.size());
  size_t fresh = 0;
  for (size_t j = 0; j < names.size(); j++) {
    SubscribeResult r = add(e, c, names[j]);
    if (r == SubscribeResult::Refused) {
      // Removes without notifying, as no name of this request has been confirmed yet.
      for (size_t i = 0; i < j; i++)
        if (added[i]) remove(e, c, names[i], false);
      AddReplyError(c, KEPT_RECORDS_REFUSED);
      return;
    }
    added[j] = r == SubscribeResult::Added;
    fresh += added[j];
  }
  // Steps back to the count before the request and lets each confirmation advance it. A client
  // with 2 subscriptions sending a, b, a ends with 4, of which 2 are fresh: the count starts at 2
  // and the confirmations say 3, 4, 4.
  size_t count = c->ClientSubscriptionsCount() - fresh;
  for (size_t j = 0; j < names.size(); j++) addConfirmation(c, kind, &names[j], count += added[j]);
  c->AddFlags(CLIENT_PUBSUB);
}

}  // namespace

// The two functions must work on the same registry, because the second undoes what the first
// added.
void execSubscribe(Client* c) {
  subscribeAll(c, Shared.SubscribeBulk, pubsubSubscribeChannel, pubsubUnsubscribeChannel);
}

void execPSubscribe(Client* c) {
  subscribeAll(c, Shared.PSubscribeBulk, pubsubSubscribePattern, pubsubUnsubscribePattern);
}

void execUnSubscribe(Client* c) {
  Engine& e = *c->engine;
  if (c->argc == 1)
    PubsubUnsubscribeAllChannels(e, c, true);
  else
    for (int j = 1; j < c->argc; j++) pubsubUnsubscribeChannel(e, c, c->argv[j], true);
  // Comes after all removals, since any subscription left, including a pattern, keeps the client
  // in this mode.
  leavePubsubModeIfDone(c);
}

void execPUnSubscribe(Client* c) {
  Engine& e = *c->engine;
  if (c->argc == 1)
    PubsubUnsubscribeAllPatterns(e, c, true);
  else
    for (int j = 1; j < c->argc; j++) pubsubUnsubscribePattern(e, c, c->argv[j], true);
  leavePubsubModeIfDone(c);
}

void execPublish(Client* c) {
  Engine& e = *c->engine;
  int receivers = pubsubPublishMessage(e, c->argv[1], c->argv[2]);
  // Cluster mode broadcasts on the bus instead of replicating the command.
  if (e.cluster)
    up::clusterPublish(e, c->argv[1], c->argv[2]);
  else
    c->AddFlags(CLIENT_FORCE_REPL);
  // Covers only the deliveries made by this engine; what the cluster bus reaches is not added.
  AddReplyLongLong(c, receivers);
}

// A subcommand is chosen by name and argument count together, so a known name with a wrong count,
// such as NUMPAT with an argument, ends in the syntax error at the bottom.
void execPubsub(Client* c) {
  Engine& e = *c->engine;
  std::string_view sub = c->argv[1];
  if (c->argc == 2 && util::EqualFold(sub, "help")) {
    AddReplyHelp(c, {"CHANNELS [<pattern>]",
                     "    Return the currently active channels matching a <pattern> (default: '*').",
                     "NUMPAT", "    Return number of subscriptions to patterns.",
                     "NUMSUB [<channel> ...]",
                     "    Return the number of subscribers for the specified channels, excluding",
                     "    pattern subscriptions(default: no channels)."});
  } else if (util::EqualFold(sub, "channels") && (c->argc == 2 || c->argc == 3)) {
    std::optional<util::Glob> pat;
    if (c->argc == 3) pat.emplace(c->argv[2]);
    // Collected first because the array length has to be sent ahead of the elements. The views
    // point at the registry's keys, which stay put while the reply is built.
    std::vector<std::string_view> names;
    for (const auto& [name, clients] : e.pubsub_channels)
      if (!pat || pat->Match(name)) names.push_back(name);
    AddReplyArrayLen(c, static_cast<int64_t>(names.size()));
    for (auto n : names) {
      if (ReplyBuildingStopped(c)) break;
      AddReplyBulk(c, n);
    }
  } else if (util::EqualFold(sub, "numsub") && c->argc >= 2) {
    // Two elements for each channel, its name and its count: two channels give 4, and none gives
    // an empty array.
    AddReplyArrayLen(c, static_cast<int64_t>(c->argc - 2) * 2);
    for (int j = 2; j < c->argc; j++) {
      // Looks up with find, as the index operator would create an entry for a channel nobody
      // subscribes to.
      auto it = e.pubsub_channels.find(std::string(c->argv[j]));
      AddReplyBulk(c, c->argv[j]);
      AddReplyLongLong(c, it == e.pubsub_channels.end() ? 0 : static_cast<int64_t>(it->second.size()));
    }
  } else if (util::EqualFold(sub, "numpat") && c->argc == 2) {
    // Counts subscriptions, not distinct patterns: two clients on the same pattern make 2.
    AddReplyLongLong(c, static_cast<int64_t>(e.pubsub_patterns.size()));
  } else {
    AddReplySubcommandSyntaxError(c);
  }
}

}  // namespace velk::engine

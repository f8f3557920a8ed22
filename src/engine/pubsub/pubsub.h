#pragma once
// pubsub/: channel and pattern registries and delivery; keyspace
// notifications publish through it. It may call net/ to send messages.
//
// Publish/subscribe: channel and pattern subscriptions, message delivery and
// the SUBSCRIBE family of commands.
#include <string>
#include <string_view>

#include "util/pattern.h"

namespace velk::engine {

struct Engine;
struct Client;

// One pattern subscription of the engine's pubsub_patterns list, compiled
// when subscribed for the matches of every PUBLISH.
struct pubsubPattern {
  Client* client = nullptr;
  util::Glob pattern;
};

// Subscribe, without a confirmation: Had when the client already was,
// Refused (nothing kept) when the name would take it past what it may keep.
enum class SubscribeResult { Added, Had, Refused };
SubscribeResult pubsubSubscribeChannel(Engine& e, Client* c, std::string_view channel);
SubscribeResult pubsubSubscribePattern(Engine& e, Client* c, std::string_view pattern);
// Unsubscribe (confirming when `notify`); true when one was removed.
bool pubsubUnsubscribeChannel(Engine& e, Client* c, std::string_view channel, bool notify);
bool pubsubUnsubscribePattern(Engine& e, Client* c, std::string_view pattern, bool notify);
// Remove all of the client's channels or patterns; the number removed.
int PubsubUnsubscribeAllChannels(Engine& e, Client* c, bool notify);
int PubsubUnsubscribeAllPatterns(Engine& e, Client* c, bool notify);
// Delivers a message to the channel's subscribers and matching patterns;
// returns the number of deliveries.
int pubsubPublishMessage(Engine& e, std::string_view channel, std::string_view message);

// Command handlers.
void execSubscribe(Client* c);
void execPSubscribe(Client* c);
void execUnSubscribe(Client* c);
void execPUnSubscribe(Client* c);
void execPublish(Client* c);
void execPubsub(Client* c);

struct CommandRows;
// Adds the rows of the publish/subscribe commands to the table's rows.
void RegisterPubSubCommands(CommandRows& rows);

}  // namespace velk::engine

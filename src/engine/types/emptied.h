#pragma once
// What a command that failed on an allocation leaves behind.
namespace velk::engine {

struct Client;

// Removes each of the command's keys that holds an empty list, set, sorted
// set or hash: a container it made whose first add failed. Such values
// never stand otherwise (the last member out takes its key along).
void DropEmptyContainers(Client* c);

}  // namespace velk::engine

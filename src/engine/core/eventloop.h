#pragma once
// Single-threaded reactor: file events on epoll, time events, sleep hooks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/epoll.h"

namespace velk::engine {

struct EventLoop;
struct Server;
struct Engine;


inline constexpr int AE_NONE = 0;
inline constexpr int AE_READABLE = 1;
inline constexpr int AE_WRITABLE = 2;
inline constexpr int AE_BARRIER = 4;

inline constexpr int AE_FILE_EVENTS = 1;
inline constexpr int AE_TIME_EVENTS = 2;
inline constexpr int AE_ALL_EVENTS = AE_FILE_EVENTS | AE_TIME_EVENTS;
inline constexpr int AE_DONT_WAIT = 4;
inline constexpr int AE_CALL_AFTER_SLEEP = 8;

inline constexpr int64_t AE_NOMORE = -1;
inline constexpr int64_t AE_DELETED_EVENT_ID = -1;

// Descriptor slots added above MaxClients for listeners and links.
inline constexpr int CONFIG_FDSET_INCR = 128;

using FileProc = void (*)(EventLoop* el, int fd, void* clientData, int mask);
using TimeProc = int64_t (*)(EventLoop* el, int64_t id, void* clientData);
using EventFinalizerProc = void (*)(EventLoop* el, void* clientData);
using BeforeSleepProc = void (*)(EventLoop* el);

struct fileEvent {
  int mask = AE_NONE;
  FileProc rfileProce = nullptr;
  FileProc wfileProce = nullptr;
  void* clientData = nullptr;
};

struct firedEvent {
  int fd = 0;
  int mask = 0;
};

struct timeEvent {
  int64_t id = 0;
  int64_t when_sec = 0;
  int64_t when_ms = 0;
  TimeProc timeProc = nullptr;
  EventFinalizerProc finalizerProc = nullptr;
  void* clientData = nullptr;
  timeEvent* prev = nullptr;
  timeEvent* next = nullptr;
};

struct EventLoop {
  int maxfd = -1;
  int setsize = 0;
  int64_t timeEventNextId = 0;
  int64_t lastTime = 0;
  std::vector<fileEvent> events;
  std::vector<firedEvent> fired;
  timeEvent* timeEventHead = nullptr;
  int stop = 0;
  apiState apidata;
  BeforeSleepProc beforesleep = nullptr;
  BeforeSleepProc aftersleep = nullptr;
  Server* server = nullptr;
  Engine* engine = nullptr;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // 0, or ERANGE for a descriptor outside 0..setsize-1, or the epoll errno.
  int CreateFileEvent(int fd, int mask, FileProc proc, void* clientData);
  void DeleteFileEvent(int fd, int mask);
  int GetFileEvents(int fd) const;

  void CreateTimeEvent(int64_t milliseconds, TimeProc proc, void* clientData,
                       EventFinalizerProc finalizer);
  bool DeleteTimeEvent(int64_t id);

  int ProcessEvents(int flags);
  void Main();
  void Stop() { stop = 1; }
  void DeleteEventLoop();

  int64_t ServerCron();
  Server* GetServer() const { return server; }
  Engine* GetEngine() const { return engine; }
  void SetEngine(Engine* e) { engine = e; }

 private:
  int processTimeEvents();
  timeEvent* searchNearestTimer() const;
};

// Builds a loop of `size` descriptor slots. On failure returns null and sets
// `err` to the error text.
std::unique_ptr<EventLoop> NewEventLoop(int size, std::string* err);

// Wall clock as whole seconds and the milliseconds within that second.
void GetTime(int64_t* sec, int64_t* ms);
// Now plus `milliseconds`, split as above.
void AddMillisecondsToNow(int64_t milliseconds, int64_t* sec, int64_t* ms);

}  // namespace velk::engine

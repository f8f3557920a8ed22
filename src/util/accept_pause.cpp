/*
 * Writes the failure line only when the listener's gate is due, then holds the calling thread for
 * 100 ms if the error is a shortage of descriptors or memory.
 */
#include "util/accept_pause.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "log/log.h"
#include "util/util.h"

namespace velk::util {

bool AcceptOutOfResources(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void AcceptFailed(AcceptPause* p, const Error& err, const std::string& line) {
  if (p->logGate.Due(MsTime())) log::Warn(line);
  if (AcceptOutOfResources(err.code)) std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_PAUSE_MS));
}

}  // namespace velk::util

/*
 * Holds the single table the up wrappers read; installing overwrites every slot.
 */
#include "engine/core/upcalls.h"

namespace velk::engine {

namespace upcalls_detail {
constinit Upcalls table;
}

void InstallUpcalls(const Upcalls& u) { upcalls_detail::table = u; }

Upcalls& UpcallsForTest() { return upcalls_detail::table; }

}  // namespace velk::engine

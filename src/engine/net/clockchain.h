#pragma once
// Within one parse loop the clock read that ends a command also starts the
// next one; the loop opens and closes the chain.
#include <cstdint>

namespace velk::engine {

// Open chains on this thread, and the time the last command of the chain
// ended (0: none yet).
extern thread_local constinit int clockChainDepth;
extern thread_local constinit int64_t clockChainUs;

void BeginClockChain();
void EndClockChain();

}  // namespace velk::engine

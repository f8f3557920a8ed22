#pragma once
// The server's own RESP client: the reply reader, connection contexts
// (non-blocking, driven through event hooks, or blocking), and the socket
// and TLS layer under them. Uses util and the core data structures only;
// the binding to the server's event loop lives in the engine.
#include "hidudod/context.h"
#include "hidudod/net.h"
#include "hidudod/read.h"
#include "hidudod/reader.h"
#include "hidudod/reply.h"

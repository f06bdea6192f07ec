#pragma once

#include "cancel/cancel.h"

namespace mdnsserver {

// Publishes the service through the Avahi daemon on the system bus and holds it until `ctx` is
// cancelled, then withdraws it; while holding, it publishes the service again under the daemon's new
// names whenever the daemon is renamed. Returns at once, silently, when no system bus can be reached;
// every later failure ends the process through the fatal log.
void Run(cancel::Context ctx);

}  // namespace mdnsserver

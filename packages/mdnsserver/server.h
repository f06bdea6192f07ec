#pragma once

#include <stop_token>

namespace mdnsserver {

// Publishes the service through the Avahi daemon on the system bus and holds it until `ctx` is
// cancelled, then withdraws it. Returns at once, silently, when no system bus can be reached;
// every later failure ends the process through the fatal log.
void Run(std::stop_token const& ctx);

}  // namespace mdnsserver

#pragma once

#include <expected>

#include "cancel/cancel.h"
#include "dbus/handles.h"

namespace dbus {

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS when set and not empty, else the well-known socket.
// It points into the environment or at a constant.
char const* SystemBusAddress();

// Opens a private connection to `address`, authenticates and registers with Hello.
// On failure the half-open connection is already closed.
std::expected<Connection, Error> Connect(char const* address);

// Blocks until `ctx` is cancelled, reading and dispatching every message that arrives meanwhile.
// Fails only when the connection is lost; an idle connection never wakes the thread.
std::expected<void, Error> HoldUntil(DBusConnection* conn, cancel::Context ctx);

}  // namespace dbus

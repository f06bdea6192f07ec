#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "dbus/handles.h"

namespace dbus {

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS when set and not empty, else the well-known socket.
std::string SystemBusAddress();

// Opens a private connection to `address`, authenticates and registers with Hello.
// On failure the half-open connection is already closed.
std::expected<Connection, Error> Connect(std::string const& address);

// Blocks until `stop` is requested, reading and dispatching every message that arrives meanwhile.
// Fails only when the connection is lost; an idle connection never wakes the thread.
std::expected<void, Error> HoldUntil(DBusConnection* conn, std::stop_token const& stop);

}  // namespace dbus

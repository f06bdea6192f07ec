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

// Ends a hold early: asked after every round of dispatching, `reason` gives null while holding may go on,
// else why it may not, as a text that lives as long as the program.
struct Tripwire {
  char const* (*reason)(void const* data) noexcept = nullptr;
  void const* data = nullptr;
};

// Blocks until `ctx` is cancelled, reading and dispatching every message that arrives meanwhile.
// Fails when the connection is lost or `tripwire` gives a reason; an idle connection never wakes the thread.
std::expected<void, Error> HoldUntil(DBusConnection* conn, cancel::Context ctx, Tripwire tripwire = {});

}  // namespace dbus

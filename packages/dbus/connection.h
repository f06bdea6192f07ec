#pragma once

#include <expected>
#include <utility>

#include "cancel/cancel.h"
#include "dbus/handles.h"

namespace dbus {

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS when set and not empty, else the well-known socket.
// It points into the environment or at a constant.
char const* SystemBusAddress();

// Why Connect failed, with libdbus's text.
struct ConnectError {
  ConnectError(bool unreachable_bus, Error why) noexcept : unreachable(unreachable_bus), err(std::move(why)) {}
  // No bus there, or none that would have us: the address names nothing that listens, it closed on us, it refused
  // the login. False when the bus was there and this host could not use it, for want of memory or descriptors.
  bool unreachable;
  Error err;
};

// Opens a private connection to `address`, authenticates and registers with Hello.
// On failure the half-open connection is already closed.
std::expected<Connection, ConnectError> Connect(char const* address);

// A round trip with the bus, then every message that came before its answer dispatched: whatever the bus said
// before it answered has been taken in.
std::expected<void, Error> Settle(DBusConnection* conn);

// Ends a hold early: asked after every round of dispatching whether what came in ends the hold.
struct Tripwire {
  bool (*tripped)(void* data) noexcept = nullptr;
  void* data = nullptr;
};

// How a hold ended, when the connection held up.
enum class Ended { kCancelled, kTripped };

// Blocks until `ctx` is cancelled or `tripwire` trips, reading and dispatching every message that arrives
// meanwhile; a trip found in the same round as the cancel wins. Fails when the connection is lost, and when libdbus
// has no memory to take in what it read; an idle connection never wakes the thread.
std::expected<Ended, Error> HoldUntil(DBusConnection* conn, cancel::Context ctx, Tripwire tripwire = {});

}  // namespace dbus

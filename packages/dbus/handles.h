#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

namespace dbus {

// Why a bus step failed, as text fit for the fatal log.
struct Error {
  std::string text;
};

// The text for a connection that was found closed.
inline constexpr char kDisconnected[] = "disconnected from the system bus";
// The text for a message libdbus could not allocate or fill.
inline constexpr char kOutOfMemory[] = "out of memory";

// A connection from dbus_connection_open_private: libdbus insists it is closed before its last unref.
struct CloseAndUnrefConnection {
  void operator()(DBusConnection* conn) const noexcept {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
  }
};
using Connection = std::unique_ptr<DBusConnection, CloseAndUnrefConnection>;

// A second reference to a connection someone else opened: dropping it never closes.
struct UnrefConnection {
  void operator()(DBusConnection* conn) const noexcept { dbus_connection_unref(conn); }
};
using ConnectionRef = std::unique_ptr<DBusConnection, UnrefConnection>;

// Takes a new reference to `conn`; the caller's own reference stays as it was.
inline ConnectionRef Reference(DBusConnection* conn) { return ConnectionRef{dbus_connection_ref(conn)}; }

struct UnrefMessage {
  void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
// Adopts the one reference that a dbus_message_new_* or steal call hands over.
using Message = std::unique_ptr<DBusMessage, UnrefMessage>;

struct UnrefPendingCall {
  void operator()(DBusPendingCall* pending) const noexcept { dbus_pending_call_unref(pending); }
};
// Adopts the reference that dbus_connection_send_with_reply hands over.
using PendingCall = std::unique_ptr<DBusPendingCall, UnrefPendingCall>;

}  // namespace dbus

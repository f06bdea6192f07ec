#pragma once

#include <cstdint>
#include <expected>

#include "dbus/handles.h"

namespace dbus {

// A method call with no header flags set: a reply is expected and the bus may start the service.
std::expected<Message, Error> NewMethodCall(char const* destination, char const* path, char const* interface,
                                            char const* member);

// Sends `call` without waiting: its reply is taken later with Await, so several calls can share a round trip.
std::expected<PendingCall, Error> Send(DBusConnection* conn, DBusMessage* call);

// Dispatches the message at the head of the queue, if one is there; says whether more remain. Where libdbus wants
// memory to go on (it says so, or it put the message back for a handler that had none), it tries again a few times,
// then fails: the same message would come round again for good.
std::expected<DBusDispatchStatus, Error> Dispatch(DBusConnection* conn);

// The reply to a call that Send sent, as it came (an error reply too), dispatching the signals and replies that come
// before it: the connection's filters see them now, not later; a peer's method call waits for the caller's next
// dispatch, where libdbus answers it. Waits at most `timeout_ms`, or with no time limit for -1, and fails
// when it runs out (kNoReply), when the connection closes, as Dispatch does, and for want of memory when libdbus
// leaves what the bus sent unread for a second.
std::expected<Message, Error> Reply(DBusConnection* conn, PendingCall const& pending, int timeout_ms);

// The text for a reply that did not come in time.
inline constexpr char kNoReply[] = "no reply in time";

// Reply with no time limit; an error reply comes back as its ErrorText.
std::expected<Message, Error> Await(DBusConnection* conn, PendingCall const& pending);

// Sends `call` and waits for its reply with no time limit: Send, then Await.
std::expected<Message, Error> Call(DBusConnection* conn, DBusMessage* call);

// The text of an error reply: its first body value when that is a string, else the error name.
// Never null; it points into `reply` and lives as long as it.
char const* ErrorText(DBusMessage* reply);

// The value of a reply that must carry exactly one value, of exactly `type` (a string-like D-Bus type:
// DBUS_TYPE_STRING or DBUS_TYPE_OBJECT_PATH). It points into `reply` and lives as long as it.
std::expected<char const*, Error> OnlyValue(DBusMessage* reply, int type);

// The value of a reply that must carry exactly one int32.
std::expected<std::int32_t, Error> OnlyInt32(DBusMessage* reply);

}  // namespace dbus

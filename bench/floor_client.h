#pragma once

#include <dbus/dbus.h>

#include <memory>

// The least a client can do to publish the service: the publisher's seven calls, each waiting for its
// reply, straight on libdbus, checking no more than that a reply came. The benchmark's floor.
namespace floor_client {

struct CloseConnection {
  void operator()(DBusConnection* conn) const noexcept {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
  }
};
using Connection = std::unique_ptr<DBusConnection, CloseConnection>;

struct UnrefMessage {
  void operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, UnrefMessage>;

// A published service: the connection that holds it and the reply that names its group.
struct Published {
  Connection conn;
  Message group_reply;
  char const* group;  // points into group_reply
};

// Hello, AddMatch, EntryGroupNew, GetHostName, GetHostNameFqdn, AddService, Commit on `address`.
// An empty `conn` means some step got no reply.
Published Publish(char const* address);

// EntryGroup.Reset on the published group, waiting for its reply; false if none came.
bool Reset(Published const& p);

}  // namespace floor_client

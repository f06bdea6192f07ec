/*
 * Publishes one fixed service through the Avahi daemon over D-Bus, and withdraws it again. Publish
 * opens and registers a connection, then makes its calls strictly in order, each blocking until
 * answered, since AddService needs the group path and host names from earlier replies. The
 * Published it returns owns the connection and the reply holding the group path, and Reset needs
 * both.
 */
#include "floor_client.h"

#include <cstdint>

namespace floor_client {

namespace {

constexpr char kAvahi[] = "org.freedesktop.Avahi";
constexpr char kServer[] = "org.freedesktop.Avahi.Server";
constexpr char kEntryGroup[] = "org.freedesktop.Avahi.EntryGroup";

// The reply to `call`, or empty; a method return only.
Message Call(DBusConnection* conn, Message call) {
  // A message that could not be allocated arrives here as null, so callers can pass New's result
  // straight in and check only the outcome.
  if (!call) return {};
  Message reply{dbus_connection_send_with_reply_and_block(conn, call.get(), DBUS_TIMEOUT_INFINITE, nullptr)};
  if (reply && dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return {};
  return reply;
}

Message New(char const* dest, char const* path, char const* iface, char const* member) {
  return Message{dbus_message_new_method_call(dest, path, iface, member)};
}

// The reply's first basic value (a string or a path), valid while `reply` lives.
char const* First(Message const& reply) {
  // Stays null when there is no reply or it carries no arguments, which Publish takes as failure.
  char const* value = nullptr;
  DBusMessageIter it;
  if (reply && dbus_message_iter_init(reply.get(), &it)) dbus_message_iter_get_basic(&it, &value);
  return value;
}

}  // namespace

Published Publish(char const* address) {
  // A private connection is shared with no one, so CloseConnection may close it; libdbus forbids
  // closing a shared one.
  Published p{Connection{dbus_connection_open_private(address, nullptr)}, {}, nullptr};
  if (!p.conn) return p;
  DBusConnection* conn = p.conn.get();
  if (!dbus_bus_register(conn, nullptr)) return {};

  Message match = New(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
  char const* rule = "type='signal',interface='org.freedesktop.Avahi.*'";
  if (!match || !dbus_message_append_args(match.get(), DBUS_TYPE_STRING, &rule, DBUS_TYPE_INVALID)) return {};
  // The reply is dropped, so a refused rule does not stop the publishing.
  Call(conn, std::move(match));

  p.group_reply = Call(conn, New(kAvahi, "/", kServer, "EntryGroupNew"));
  // Points into group_reply's message, which stays put when p is moved out to the caller.
  p.group = First(p.group_reply);
  Message const name_reply = Call(conn, New(kAvahi, "/", kServer, "GetHostName"));
  Message const fqdn_reply = Call(conn, New(kAvahi, "/", kServer, "GetHostNameFqdn"));
  char const* name = First(name_reply);
  char const* fqdn = First(fqdn_reply);
  if (p.group == nullptr || name == nullptr || fqdn == nullptr) return {};

  Message add = New(kAvahi, p.group, kEntryGroup, "AddService");
  if (!add) return {};
  std::int32_t const any = -1;
  std::uint32_t const flags = 0;
  std::uint16_t const port = 1234;
  char const* type = "_my-nifty-service._tcp";
  char const* domain = "local";
  DBusMessageIter it, txt;
  dbus_message_iter_init_append(add.get(), &it);
  // The arguments form the signature iiussssqaay; opening and closing the array with nothing
  // between sends an empty TXT list.
  bool const appended = dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &any) &&
                        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &any) &&
                        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &flags) &&
                        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name) &&
                        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &type) &&
                        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &domain) &&
                        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &fqdn) &&
                        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &port) &&
                        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "ay", &txt) &&
                        dbus_message_iter_close_container(&it, &txt);
  if (!appended || !Call(conn, std::move(add)) || !Call(conn, New(kAvahi, p.group, kEntryGroup, "Commit"))) return {};
  return p;
}

// Needs a Published whose conn is set; the connection stays open afterwards, until p is destroyed.
bool Reset(Published const& p) {
  return static_cast<bool>(Call(p.conn.get(), New(kAvahi, p.group, kEntryGroup, "Reset")));
}

}  // namespace floor_client

#include "dbus/connection.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "dbus/call.h"

namespace dbus {

namespace {

constexpr char kDefaultSystemBus[] = "unix:path=/var/run/dbus/system_bus_socket";

// Frees what libdbus put into a DBusError, on every path.
struct ScopedError {
  DBusError e;
  ScopedError() { dbus_error_init(&e); }
  ~ScopedError() { dbus_error_free(&e); }
  ScopedError(ScopedError const&) = delete;
  ScopedError& operator=(ScopedError const&) = delete;
  // The error's text, copied out since it is freed with this.
  [[nodiscard]] Error Take() const { return Error{Copy(e.message != nullptr ? e.message : e.name != nullptr ? e.name : "")}; }
  // The failure of a connection: the bus was there unless libdbus ran out of memory or descriptors (its names for
  // ENOMEM, ENOBUFS, EMFILE and ENFILE, also when the bus itself gave them). Whatever it reports under another
  // name, a closed socket or a refused login among them, counts as no bus.
  [[nodiscard]] std::unexpected<ConnectError> Failed() const {
    if (dbus_error_has_name(&e, DBUS_ERROR_NO_MEMORY)) return std::unexpected(ConnectError{false, Error{kOutOfMemory}});
    return std::unexpected(ConnectError{!dbus_error_has_name(&e, DBUS_ERROR_LIMITS_EXCEEDED), Take()});
  }
};

// Dispatches until libdbus has nothing left or needs memory to go on, and says which.
DBusDispatchStatus DispatchAll(DBusConnection* conn) {
  DBusDispatchStatus status = DBUS_DISPATCH_DATA_REMAINS;
  while ((status = dbus_connection_dispatch(conn)) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  return status;
}

}  // namespace

char const* SystemBusAddress() {
  char const* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address != nullptr && *address != '\0' ? address : kDefaultSystemBus;
}

std::expected<Connection, ConnectError> Connect(char const* address) {
  ScopedError err;
  Connection conn{dbus_connection_open_private(address, &err.e)};
  if (!conn) return err.Failed();
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  // Authentication happens on this first exchange, so a refused login fails here.
  if (!dbus_bus_register(conn.get(), &err.e)) return err.Failed();
  return conn;
}

std::expected<void, Error> Settle(DBusConnection* conn) {
  auto call = NewMethodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId");
  if (!call) return std::unexpected(std::move(call).error());
  if (auto reply = Call(conn, call->get()); !reply) return std::unexpected(std::move(reply).error());
  if (DispatchAll(conn) == DBUS_DISPATCH_NEED_MEMORY) return std::unexpected(Error{kOutOfMemory});
  return {};
}

std::expected<Ended, Error> HoldUntil(DBusConnection* conn, cancel::Context ctx, Tripwire tripwire) {
  int bus_fd = -1;
  if (!dbus_connection_get_unix_fd(conn, &bus_fd)) return std::unexpected(Error{kDisconnected});
  bool cancelled = cancel::Cancelled(ctx);
  for (;;) {
    // Replies read while waiting for earlier calls may already sit in the queue. What libdbus read and could not
    // take in for want of memory would wait there unseen until the bus next sends something: that is a failure.
    if (DispatchAll(conn) == DBUS_DISPATCH_NEED_MEMORY) return std::unexpected(Error{kOutOfMemory});
    if (!dbus_connection_get_is_connected(conn)) return std::unexpected(Error{kDisconnected});
    if (tripwire.tripped != nullptr && tripwire.tripped(tripwire.data)) return Ended::kTripped;
    if (cancelled) return Ended::kCancelled;

    short const bus_events = dbus_connection_has_messages_to_send(conn) ? POLLIN | POLLOUT : POLLIN;
    pollfd fds[] = {{bus_fd, bus_events, 0}, {ctx.fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Joined({"poll: ", ErrnoText(errno)}));
    }
    if (fds[0].revents != 0) dbus_connection_read_write(conn, 0);
    // What the bus brought in is dispatched before a cancel is taken, as on the first turn.
    cancelled = fds[1].revents != 0;
  }
}

}  // namespace dbus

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
  [[nodiscard]] Error Take() const {
    return Error{Copy(e.message != nullptr ? e.message : e.name != nullptr ? e.name : "")};
  }
  // The failure to open a connection: no bus there, unless libdbus ran out of memory or descriptors (its names for
  // ENOMEM, ENOBUFS, EMFILE and ENFILE). Whatever it reports under another name counts as no bus.
  [[nodiscard]] std::unexpected<ConnectError> Failed() const {
    if (dbus_error_has_name(&e, DBUS_ERROR_NO_MEMORY)) return std::unexpected(ConnectError{false, Error{kOutOfMemory}});
    return std::unexpected(ConnectError{!dbus_error_has_name(&e, DBUS_ERROR_LIMITS_EXCEEDED), Take()});
  }
};

// Dispatches until nothing is left; fails as Dispatch does.
std::expected<void, Error> DispatchAll(DBusConnection* conn) {
  for (;;) {
    auto dispatched = Dispatch(conn);
    if (!dispatched) return std::unexpected(std::move(dispatched).error());
    if (*dispatched != DBUS_DISPATCH_DATA_REMAINS) return {};
  }
}

// How long the bus may take to log us in and answer Hello, as libdbus's own registration allows: a socket that
// takes the connection and never speaks is no bus.
constexpr int kLoginTimeoutMs = 25000;

// A failure of the login as Connect tells it: no bus, unless for want of memory.
ConnectError LoginFailed(Error err) {
  bool const unreachable = !err.Is(kOutOfMemory);
  return ConnectError{unreachable, std::move(err)};
}

// Registers with the bus: the login, then Hello and its unique name.
std::expected<void, ConnectError> Register(DBusConnection* conn) {
  // By hand, not dbus_bus_register: that waits on its own loop, which on a want of memory sleeps a second at a time
  // until the time runs out, and then tells it as a reply that never came, as if no bus were there.
  auto hello = NewMethodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  if (!hello) return std::unexpected(ConnectError{false, std::move(hello).error()});
  auto pending = Send(conn, hello->get());
  if (!pending) return std::unexpected(LoginFailed(std::move(pending).error()));
  auto reply = Reply(conn, *pending, kLoginTimeoutMs);
  if (!reply) return std::unexpected(LoginFailed(std::move(reply).error()));
  if (dbus_message_is_error(reply->get(), DBUS_ERROR_NO_MEMORY)) {
    return std::unexpected(ConnectError{false, Error{kOutOfMemory}});
  }
  if (dbus_message_get_type(reply->get()) == DBUS_MESSAGE_TYPE_ERROR) {
    bool const unreachable = !dbus_message_is_error(reply->get(), DBUS_ERROR_LIMITS_EXCEEDED);
    return std::unexpected(ConnectError{unreachable, Error{Copy(ErrorText(reply->get()))}});
  }
  auto unique_name = OnlyValue(reply->get(), DBUS_TYPE_STRING);
  if (!unique_name) return std::unexpected(ConnectError{true, std::move(unique_name).error()});
  if (!dbus_bus_set_unique_name(conn, *unique_name)) return std::unexpected(ConnectError{false, Error{kOutOfMemory}});
  return {};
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
  if (auto registered = Register(conn.get()); !registered) return std::unexpected(std::move(registered).error());
  return conn;
}

std::expected<void, Error> Settle(DBusConnection* conn) {
  auto call = NewMethodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId");
  if (!call) return std::unexpected(std::move(call).error());
  if (auto reply = Call(conn, call->get()); !reply) return std::unexpected(std::move(reply).error());
  return DispatchAll(conn);
}

std::expected<Ended, Error> HoldUntil(DBusConnection* conn, cancel::Context ctx, Tripwire tripwire) {
  int bus_fd = -1;
  if (!dbus_connection_get_unix_fd(conn, &bus_fd)) return std::unexpected(Error{kDisconnected});
  bool cancelled = cancel::Cancelled(ctx);
  for (;;) {
    // Replies read while waiting for earlier calls may already sit in the queue. What libdbus read and could not
    // take in for want of memory would wait there unseen until the bus next sends something: that is a failure.
    if (auto dispatched = DispatchAll(conn); !dispatched) return std::unexpected(std::move(dispatched).error());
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

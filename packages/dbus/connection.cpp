#include "dbus/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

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
  [[nodiscard]] Error Take() const { return Error{e.message != nullptr ? e.message : e.name != nullptr ? e.name : ""}; }
};

// An owned file descriptor.
struct Fd {
  int fd;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
};

void DispatchAll(DBusConnection* conn) {
  while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
  }
}

}  // namespace

std::string SystemBusAddress() {
  char const* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address != nullptr && *address != '\0' ? address : kDefaultSystemBus;
}

std::expected<Connection, Error> Connect(std::string const& address) {
  ScopedError err;
  Connection conn{dbus_connection_open_private(address.c_str(), &err.e)};
  if (!conn) return std::unexpected(err.Take());
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  // Authentication happens on this first exchange, so a refused login fails here.
  if (!dbus_bus_register(conn.get(), &err.e)) return std::unexpected(err.Take());
  return conn;
}

std::expected<void, Error> HoldUntil(DBusConnection* conn, std::stop_token const& stop) {
  Fd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return std::unexpected(Error{"eventfd: " + std::generic_category().message(errno)});
  // The callback may run on any thread; it only touches the eventfd, never libdbus.
  std::stop_callback const on_stop(stop, [fd = wake.fd]() noexcept {
    std::uint64_t const one = 1;
    [[maybe_unused]] ssize_t const n = write(fd, &one, sizeof one);
  });

  int bus_fd = -1;
  if (!dbus_connection_get_unix_fd(conn, &bus_fd)) return std::unexpected(Error{kDisconnected});
  for (;;) {
    // Replies read while waiting for earlier calls may already sit in the queue.
    DispatchAll(conn);
    if (!dbus_connection_get_is_connected(conn)) return std::unexpected(Error{kDisconnected});
    if (stop.stop_requested()) return {};

    short const bus_events = dbus_connection_has_messages_to_send(conn) ? POLLIN | POLLOUT : POLLIN;
    pollfd fds[] = {{bus_fd, bus_events, 0}, {wake.fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{"poll: " + std::generic_category().message(errno)});
    }
    if (fds[0].revents != 0) dbus_connection_read_write(conn, 0);
  }
}

}  // namespace dbus

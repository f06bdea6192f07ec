// The floor as a process: publishes with the bare seven calls, then holds the connection, asleep,
// answering Peer.Ping, until killed. Exits 1 at once if publishing fails.
#include <cstdlib>

#include "floor_client.h"

int main() {
  char const* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  auto const p = floor_client::Publish(address != nullptr ? address : "unix:path=/var/run/dbus/system_bus_socket");
  if (!p.conn) return 1;
  while (dbus_connection_read_write_dispatch(p.conn.get(), -1)) {
  }
  return 1;
}

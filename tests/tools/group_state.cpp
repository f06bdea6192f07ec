// Commits an empty entry group through the project's Avahi client, holds until its stdin closes,
// then prints the group state the client recorded: "state N", or "state none".
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "avahi/avahi.h"
#include "dbus/connection.h"

int main() {
  auto conn = dbus::Connect(dbus::SystemBusAddress());
  if (!conn) return 2;
  auto a = avahi::Open(conn->get());
  if (!a) return 3;
  auto eg = avahi::EntryGroupNew(*a);
  if (!eg || !avahi::Commit(*eg)) return 4;
  std::printf("ready %s %s\n", dbus_bus_get_unique_name(conn->get()), eg->path.get());
  std::fflush(stdout);

  cancel::Source const stop = cancel::New();
  if (!stop) return 6;
  cancel::Context const ctx = cancel::View(stop);
  std::jthread const closer([ctx] {
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    cancel::Cancel(ctx);
  });
  if (!dbus::HoldUntil(conn->get(), ctx)) return 5;
  auto state = avahi::State(*a, *eg);
  if (state) {
    std::printf("state %d\n", *state);
  } else {
    std::printf("state none\n");
  }
  return 0;
}

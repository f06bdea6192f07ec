// A hostile local peer: floods one bus client with unicast signals, then waits until the client has read them all.
// Written straight on libdbus, apart from the project's own bus layer.
//
//   signal_flood ADDRESS TARGET GROUP_PATH COUNT
//
// Sends COUNT signals to the unique name TARGET, cycling through a forged StateChanged for GROUP_PATH, the same for a
// group nobody created, the Avahi server's StateChanged, and a signal of an interface nobody knows. Then it pings
// TARGET: a client answers a ping only after it has dispatched everything queued before it. Prints
// "flooded COUNT signals in SECONDS s", timed from the first send to the ping's reply.
#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Kind {
  char const* path;  // nullptr: the GROUP_PATH argument
  char const* interface;
  char const* member;
  std::int32_t state;  // -1: no body
  char const* error;
};

constexpr Kind kKinds[] = {
    {nullptr, "org.freedesktop.Avahi.EntryGroup", "StateChanged", 3, "forged"},
    {"/Client99/EntryGroup99", "org.freedesktop.Avahi.EntryGroup", "StateChanged", 3, "forged"},
    {"/", "org.freedesktop.Avahi.Server", "StateChanged", 4, ""},
    {"/org/example", "org.example.Noise", "Tick", -1, nullptr},
};

// Flushing in batches keeps the bus reading while our own queue stays small.
constexpr long kBatch = 1000;

[[noreturn]] void Fail(char const* what, DBusError const& err) {
  std::fprintf(stderr, "signal_flood: %s: %s\n", what, dbus_error_is_set(&err) ? err.message : "out of memory");
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): the tool has one thread
}

bool Append(DBusMessage* m, Kind const& kind) {
  if (kind.state < 0) return true;
  return dbus_message_append_args(m, DBUS_TYPE_INT32, &kind.state, DBUS_TYPE_STRING, &kind.error, DBUS_TYPE_INVALID);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: signal_flood ADDRESS TARGET GROUP_PATH COUNT\n");
    return 2;
  }
  char const* target = argv[2];
  char const* group = argv[3];
  long const count = std::strtol(argv[4], nullptr, 10);

  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_connection_open_private(argv[1], &err);
  if (conn == nullptr) Fail("connect", err);
  if (!dbus_bus_register(conn, &err)) Fail("Hello", err);

  auto const start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    Kind const& kind = kKinds[i % std::size(kKinds)];
    DBusMessage* m = dbus_message_new_signal(kind.path ? kind.path : group, kind.interface, kind.member);
    if (m == nullptr || !dbus_message_set_destination(m, target) || !Append(m, kind) ||
        !dbus_connection_send(conn, m, nullptr))
      Fail("signal", err);
    dbus_message_unref(m);
    if ((i + 1) % kBatch == 0) dbus_connection_flush(conn);
  }

  DBusMessage* ping = dbus_message_new_method_call(target, "/", DBUS_INTERFACE_PEER, "Ping");
  if (ping == nullptr) Fail("Ping", err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, ping, 120'000, &err);
  if (reply == nullptr) Fail("Ping", err);
  std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
  dbus_message_unref(reply);
  dbus_message_unref(ping);

  std::printf("flooded %ld signals in %.6f s\n", count, took.count());
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return 0;
}

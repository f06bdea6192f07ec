// A hostile local peer: floods one bus client with unicast signals, then waits until the client has read them all.
// Written straight on libdbus, apart from the project's own bus layer.
//
//   signal_flood ADDRESS TARGET GROUP_PATH AVAHI_OWNER COUNT
//
// Sends COUNT signals to the unique name TARGET, cycling through a forged StateChanged for GROUP_PATH, the same for a
// group nobody created, the Avahi server's StateChanged to failure, registering and collision, the bus's
// NameOwnerChanged telling that AVAHI_OWNER left, and a signal of an interface nobody knows. Then it pings
// TARGET: a client answers a ping only after it has dispatched everything queued before it. Prints
// "flooded COUNT signals in SECONDS s", timed from the first send to the ping's reply.
#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

enum class Body { kState, kOwnerLeft, kNone };

struct Kind {
  char const* path;  // nullptr: the GROUP_PATH argument
  char const* interface;
  char const* member;
  Body body;
  std::int32_t state;  // for kState
};

constexpr Kind kKinds[] = {
    {nullptr, "org.freedesktop.Avahi.EntryGroup", "StateChanged", Body::kState, 3},
    {"/Client99/EntryGroup99", "org.freedesktop.Avahi.EntryGroup", "StateChanged", Body::kState, 3},
    {"/", "org.freedesktop.Avahi.Server", "StateChanged", Body::kState, 4},
    {"/", "org.freedesktop.Avahi.Server", "StateChanged", Body::kState, 1},
    {"/", "org.freedesktop.Avahi.Server", "StateChanged", Body::kState, 3},
    {"/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", Body::kOwnerLeft, 0},
    {"/org/example", "org.example.Noise", "Tick", Body::kNone, 0},
};

// Flushing in batches keeps the bus reading while our own queue stays small.
constexpr long kBatch = 1000;

[[noreturn]] void Fail(char const* what, DBusError const& err) {
  std::fprintf(stderr, "signal_flood: %s: %s\n", what, dbus_error_is_set(&err) ? err.message : "out of memory");
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): the tool has one thread
}

bool Append(DBusMessage* m, Kind const& kind, char const* avahi_owner) {
  char const* forged = "forged";
  char const* avahi = "org.freedesktop.Avahi";
  char const* nobody = "";
  switch (kind.body) {
    case Body::kState:
      return dbus_message_append_args(m, DBUS_TYPE_INT32, &kind.state, DBUS_TYPE_STRING, &forged, DBUS_TYPE_INVALID);
    case Body::kOwnerLeft:
      return dbus_message_append_args(m, DBUS_TYPE_STRING, &avahi, DBUS_TYPE_STRING, &avahi_owner, DBUS_TYPE_STRING,
                                      &nobody, DBUS_TYPE_INVALID);
    case Body::kNone:
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: signal_flood ADDRESS TARGET GROUP_PATH AVAHI_OWNER COUNT\n");
    return 2;
  }
  char const* target = argv[2];
  char const* group = argv[3];
  char const* avahi_owner = argv[4];
  long const count = std::strtol(argv[5], nullptr, 10);

  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_connection_open_private(argv[1], &err);
  if (conn == nullptr) Fail("connect", err);
  if (!dbus_bus_register(conn, &err)) Fail("Hello", err);

  auto const start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    Kind const& kind = kKinds[i % std::size(kKinds)];
    DBusMessage* m = dbus_message_new_signal(kind.path ? kind.path : group, kind.interface, kind.member);
    if (m == nullptr || !dbus_message_set_destination(m, target) || !Append(m, kind, avahi_owner) ||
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

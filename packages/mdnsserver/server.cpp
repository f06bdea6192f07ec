#include "mdnsserver/server.h"

#include <string_view>

#include "avahi/avahi.h"
#include "dbus/connection.h"
#include "fatal/fatal.h"

namespace mdnsserver {

namespace {

constexpr std::int32_t kUnspecified = -1;  // any interface, any protocol
constexpr char kServiceType[] = "_my-nifty-service._tcp";
constexpr char kDomain[] = "local";
constexpr std::uint16_t kPort = 1234;

[[noreturn]] void Fail(std::string_view step, dbus::Error const& err) {
  fatal::Log(step, " failed: ", err.text());
}

// Reads the daemon's current names and publishes the service under them in `eg`, which is empty.
void Publish(avahi::Client const& a, avahi::EntryGroup const& eg) {
  auto hostname = avahi::GetHostName(a);
  if (!hostname) Fail("GetHostName()", hostname.error());

  auto fqdn = avahi::GetHostNameFqdn(a);
  if (!fqdn) Fail("GetHostNameFqdn()", fqdn.error());

  avahi::Service const service{
      .interface = kUnspecified,
      .protocol = kUnspecified,
      .flags = 0,
      .name = hostname->get(),
      .type = kServiceType,
      .domain = kDomain,
      .host = fqdn->get(),
      .port = kPort,
      .txt = {},  // no TXT strings
  };
  if (auto err = avahi::AddService(eg, service); !err) Fail("AddService()", err.error());

  if (auto err = avahi::Commit(eg); !err) Fail("Commit()", err.error());
}

}  // namespace

void Run(cancel::Context ctx) {
  auto conn = dbus::Connect(dbus::SystemBusAddress());
  if (!conn) return;

  auto a = avahi::Open(conn->get());
  if (!a) Fail("Avahi new", a.error());

  auto eg = avahi::EntryGroupNew(*a);
  if (!eg) Fail("EntryGroupNew()", eg.error());

  for (;;) {
    Publish(*a, *eg);

    // A record that is no longer true, or gone with the bus or the daemon, must not pass as held: a supervisor
    // starts a new publisher, which publishes the daemon's current names.
    auto held = avahi::Hold(*a, ctx);
    while (held && *held == avahi::Woke::kEstablished) held = avahi::Hold(*a, ctx);
    if (!held) Fail("Holding the service", held.error());
    if (*held == avahi::Woke::kCancelled) break;

    // The daemon is taking another host name: withdraw the record of the old one at once, so nothing stale is
    // announced, and publish again in the same group once the daemon runs under the new one.
    if (auto err = avahi::Reset(*eg); !err) Fail("Reset()", err.error());
    auto running = avahi::AwaitRunning(*a, ctx);
    if (!running) Fail("Holding the service", running.error());
    if (*running == avahi::Woke::kCancelled) break;
  }

  [[maybe_unused]] auto reset = avahi::Reset(*eg);
  // Closing the connection is left to its owner as `conn` goes out of scope, after `a` lets go of it.
}

}  // namespace mdnsserver

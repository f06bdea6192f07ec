#include "mdnsserver/server.h"

#include <string_view>

#include "avahi/avahi.h"
#include "dbus/connection.h"
#include "fatal/fatal.h"
#include "notify/notify.h"

namespace mdnsserver {

namespace {

constexpr std::int32_t kUnspecified = -1;  // any interface, any protocol
constexpr char kServiceType[] = "_my-nifty-service._tcp";
constexpr char kDomain[] = "local";
constexpr std::uint16_t kPort = 1234;

[[noreturn]] void Fail(std::string_view step, dbus::Error const& err) {
  fatal::Log(step, " failed: ", err.text());
}

}  // namespace

void Run(cancel::Context ctx) {
  auto conn = dbus::Connect(dbus::SystemBusAddress());
  if (!conn) return;
  // The service manager's socket, when it asked for notifications; nothing is sent anywhere else.
  notify::Socket const manager = notify::Open();

  auto a = avahi::Open(conn->get());
  if (!a) Fail("Avahi new", a.error());

  auto eg = avahi::EntryGroupNew(*a);
  if (!eg) Fail("EntryGroupNew()", eg.error());

  auto hostname = avahi::GetHostName(*a);
  if (!hostname) Fail("GetHostName()", hostname.error());

  auto fqdn = avahi::GetHostNameFqdn(*a);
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
  if (auto err = avahi::AddService(*eg, service); !err) Fail("AddService()", err.error());

  if (auto err = avahi::Commit(*eg); !err) Fail("Commit()", err.error());
  // The daemon has the service: the unit is ready, and in the same datagram its status names the record, so
  // that no one sees it started without one.
  notify::Send(manager, {"READY=1\n", notify::StatusLine("Publishing", service.name, service.host, kPort).view()});

  // A record that is no longer true, or gone with the bus or the daemon, must not pass as held: a supervisor
  // starts a new publisher, which publishes the daemon's current names.
  if (auto err = avahi::Hold(*a, ctx); !err) Fail("Holding the service", err.error());

  [[maybe_unused]] auto reset = avahi::Reset(*eg);
  // Closing the connection is left to its owner as `conn` goes out of scope, after `a` lets go of it.
}

}  // namespace mdnsserver

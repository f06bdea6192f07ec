#include "mdnsserver/server.h"

#include <optional>
#include <string_view>
#include <utility>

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

// The names one round published, as the daemon gave them.
struct Names {
  dbus::Text name;  // the service's: the host's name, or the daemon's alternative once that collided
  dbus::Text fqdn;  // the host's
};

// Publishes the service under `names` in `eg`, which is empty.
void Add(avahi::EntryGroup const& eg, Names const& names) {
  avahi::Service const service{
      .interface = kUnspecified,
      .protocol = kUnspecified,
      .flags = 0,
      .name = names.name.get(),
      .type = kServiceType,
      .domain = kDomain,
      .host = names.fqdn.get(),
      .port = kPort,
      .txt = {},  // no TXT strings
  };
  if (auto err = avahi::AddService(eg, service); !err) Fail("AddService()", err.error());

  if (auto err = avahi::Commit(eg); !err) Fail("Commit()", err.error());
}

// Reads the daemon's current names and publishes the service under them in `eg`, which is empty.
Names Publish(avahi::Client const& a, avahi::EntryGroup const& eg) {
  auto hostname = avahi::GetHostName(a);
  if (!hostname) Fail("GetHostName()", hostname.error());

  auto fqdn = avahi::GetHostNameFqdn(a);
  if (!fqdn) Fail("GetHostNameFqdn()", fqdn.error());

  Names names{std::move(*hostname), std::move(*fqdn)};
  Add(eg, names);
  return names;
}

avahi::EntryGroup NewGroup(avahi::Client const& a) {
  auto eg = avahi::EntryGroupNew(a);
  if (!eg) Fail("EntryGroupNew()", eg.error());
  return std::move(*eg);
}

// Tells the service manager, when it asked, what becomes of the record `names` name; `first` goes in the same
// datagram, ahead of the status.
void Tell(notify::Socket const& manager, std::string_view state, Names const& names, std::string_view first = {}) {
  notify::Send(manager, {first, notify::StatusLine(state, names.name.get(), names.fqdn.get(), kPort).view()});
}

}  // namespace

void Run(cancel::Context ctx) {
  auto conn = dbus::Connect(dbus::SystemBusAddress());
  if (!conn) return;
  // The service manager's socket, when it asked for notifications; nothing is sent anywhere else.
  notify::Socket const manager = notify::Open();

  auto a = avahi::Open(conn->get());
  if (!a) Fail("Avahi new", a.error());

  // The group that holds the record; none between a rename's Free and the next round's EntryGroupNew.
  std::optional<avahi::EntryGroup> eg = NewGroup(*a);
  Names names = Publish(*a, *eg);

  for (bool ready = false;;) {
    // The daemon has the service, and probes it: the unit is ready once, and its status names the record in the
    // same datagram, so that no one sees it started without one.
    Tell(manager, "Publishing", names, ready ? "" : "READY=1\n");
    ready = true;

    // A record that is no longer true, or gone with the bus or the daemon, must not pass as held: a supervisor
    // starts a new publisher, which publishes the daemon's current names.
    auto held = avahi::Hold(*a, ctx);
    for (; held && *held == avahi::Woke::kEstablished; held = avahi::Hold(*a, ctx)) Tell(manager, "Established", names);
    if (!held) Fail("Holding the service", held.error());
    if (*held == avahi::Woke::kCancelled) break;

    // Each group goes with the record it held: Avahi holds off each further commit of one group (a second, then
    // 20 s from the 15th on), so a reused group loses the record at a steady pace of changes, and a fresh one
    // never meets that. There is never more than one.
    if (auto err = avahi::Free(*a, *eg); !err) Fail("Free()", err.error());
    eg.reset();

    if (*held == avahi::Woke::kCollided) {
      // Another device's record holds the service's name on the network. As the multicast DNS rules ask, ours
      // yields and takes the next free name ("NAME #2", then "NAME #3"), which the daemon offers, at once: the
      // host's names still stand. Each round waits for the daemon's report, so a storm of collisions costs five
      // calls per report and no more.
      auto alternative = avahi::GetAlternativeServiceName(*a, names.name.get());
      if (!alternative) Fail("GetAlternativeServiceName()", alternative.error());
      names.name = std::move(*alternative);
      eg = NewGroup(*a);
      Add(*eg, names);
      continue;
    }

    // The daemon is taking another host name: the record of the old one is withdrawn at once, so nothing stale
    // is announced, and published again, named after the host again, once the daemon runs under the new one.
    Tell(manager, "Withdrawn for a rename:", names);
    auto running = avahi::AwaitRunning(*a, ctx);
    if (!running) Fail("Holding the service", running.error());
    if (*running == avahi::Woke::kCancelled) break;
    eg = NewGroup(*a);
    names = Publish(*a, *eg);
  }

  // A stop while no group exists has nothing to withdraw.
  if (eg) {
    [[maybe_unused]] auto reset = avahi::Reset(*eg);
  }
  // Closing the connection is left to its owner as `conn` goes out of scope, after `a` lets go of it.
}

}  // namespace mdnsserver

#include "mdnsserver/server.h"

#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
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

// The step of a round that failed, as its fatal line names it, and why.
struct Failure {
  std::string_view step;
  dbus::Error err;
};

[[noreturn]] void Fail(Failure const& failure) { fatal::Log(failure.step, " failed: ", failure.err.text()); }

// `result`'s error as the failure of `step`.
template <typename T>
std::expected<T, Failure> Step(std::string_view step, std::expected<T, dbus::Error> result) {
  if (!result) return std::unexpected(Failure{step, std::move(result).error()});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The names one round published, as the daemon gave them.
struct Names {
  dbus::Text name;  // the service's: the host's name, or the daemon's alternative once that collided
  dbus::Text fqdn;  // the host's
};

// Publishes the service under `names` in `eg`, which is empty.
std::expected<void, Failure> Add(avahi::EntryGroup const& eg, Names const& names) {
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
  if (auto added = Step("AddService()", avahi::AddService(eg, service)); !added) return added;
  return Step("Commit()", avahi::Commit(eg));
}

// Makes a fresh group in `eg`, reads the daemon's current names and publishes the service under them there.
std::expected<Names, Failure> Publish(avahi::Client const& a, std::optional<avahi::EntryGroup>& eg) {
  auto group = Step("EntryGroupNew()", avahi::EntryGroupNew(a));
  if (!group) return std::unexpected(std::move(group).error());
  eg = std::move(*group);

  auto hostname = Step("GetHostName()", avahi::GetHostName(a));
  if (!hostname) return std::unexpected(std::move(hostname).error());

  auto fqdn = Step("GetHostNameFqdn()", avahi::GetHostNameFqdn(a));
  if (!fqdn) return std::unexpected(std::move(fqdn).error());

  Names names{std::move(*hostname), std::move(*fqdn)};
  if (auto added = Add(*eg, names); !added) return std::unexpected(std::move(added).error());
  return names;
}

// Tells the service manager, when it asked, what becomes of the record `names` name; `first` goes in the same
// datagram, ahead of the status.
void Tell(notify::Socket const& manager, std::string_view state, Names const& names, std::string_view first = {}) {
  notify::Send(manager, {first, notify::StatusLine(state, names.name.get(), names.fqdn.get(), kPort).view()});
}

// The daemon we followed gave up its name: lets go of the group it made, if any. AwaitDaemon tells the wait.
void Abandon(avahi::Client const& a, std::optional<avahi::EntryGroup>& eg) {
  if (eg) {
    // An old owner that may still announce the record and can't be told to free it would leave it stale.
    if (auto forgotten = avahi::Forget(a, *eg); !forgotten) Fail({"Free()", std::move(forgotten).error()});
  }
  eg.reset();
}

// Withdraws the record as `woke` asks, and for a collision publishes it again at once under the next free name.
std::expected<void, Failure> Withdraw(avahi::Client const& a, std::optional<avahi::EntryGroup>& eg, Names& names,
                                      avahi::Woke woke, notify::Socket const& manager) {
  if (!eg) return {};  // nothing held, nothing to withdraw
  if (woke == avahi::Woke::kLeft) {
    // A restart, an upgrade, a crash: the group went with the daemon, and nothing of the daemon's is called until
    // one owns its name again. The record comes back as after a rename, once that one runs.
    Abandon(a, eg);
    return {};
  }

  // Each group goes with the record it held: Avahi holds off each further commit of one group (a second, then
  // 20 s from the 15th on), so a reused group loses the record at a steady pace of changes, and a fresh one
  // never meets that. There is never more than one.
  if (auto freed = Step("Free()", avahi::Free(a, *eg)); !freed) return freed;
  eg.reset();

  if (woke == avahi::Woke::kCollided) {
    // Another device's record holds the service's name on the network. As the multicast DNS rules ask, ours
    // yields and takes the next free name ("NAME #2", then "NAME #3"), which the daemon offers, at once: the
    // host's names still stand. Each round waits for the daemon's report, so a storm of collisions costs five
    // calls per report and no more.
    auto alternative =
        Step("GetAlternativeServiceName()", avahi::GetAlternativeServiceName(a, names.name.get()));
    if (!alternative) return std::unexpected(std::move(alternative).error());
    names.name = std::move(*alternative);
    auto group = Step("EntryGroupNew()", avahi::EntryGroupNew(a));
    if (!group) return std::unexpected(std::move(group).error());
    eg = std::move(*group);
    return Add(*eg, names);
  }

  // The daemon is taking another host name: the record of the old one is withdrawn at once, so nothing stale
  // is announced, and published again, named after the host again, once the daemon runs under the new one.
  Tell(manager, "Withdrawn for a rename:", names);
  return {};
}

// A call made while following the daemon failed: fatal, unless the daemon left the bus meanwhile, which is then
// followed as any departure is.
void Recover(avahi::Client const& a, std::optional<avahi::EntryGroup>& eg, Failure const& failure) {
  if (!avahi::Departed(a)) Fail(failure);
  Abandon(a, eg);
}

// With no group: waits until the daemon runs (false once `ctx` is cancelled), asking each newcomer to the bus name
// for its state. One that leaves before it answers is waited past. The daemon's departure, before this or while it
// waits (for a renamed host's daemon, too), is told once, as the record then waits for a daemon, not a name.
bool AwaitDaemon(avahi::Client const& a, cancel::Context ctx, Names const& names, notify::Socket const& manager) {
  for (bool told = false;;) {
    auto woke = avahi::AwaitRunning(a, ctx, !told);
    if (!woke) Fail({"Holding the service", std::move(woke).error()});
    if (*woke == avahi::Woke::kLeft) {
      Tell(manager, "Withdrawn, waiting for the Avahi daemon:", names);
      told = true;
      continue;
    }
    if (*woke != avahi::Woke::kNewcomer) return *woke == avahi::Woke::kRunning;
    if (auto asked = avahi::GetState(a); !asked && !avahi::Departed(a)) Fail({"GetState()", std::move(asked).error()});
  }
}

// Holds the record in the group until that ends (anything but an establishment, which is told); fails as Hold does.
avahi::Woke HoldRecord(avahi::Client const& a, cancel::Context ctx, Names const& names, notify::Socket const& manager,
                       bool& ready) {
  // The daemon has the service, and probes it: the unit is ready once, and its status names the record in the
  // same datagram, so that no one sees it started without one.
  Tell(manager, "Publishing", names, ready ? "" : "READY=1\n");
  ready = true;

  // A record that is no longer true, or gone with the bus, must not pass as held: a supervisor starts a new
  // publisher, which publishes the daemon's current names.
  auto held = avahi::Hold(a, ctx);
  for (; held && *held == avahi::Woke::kEstablished; held = avahi::Hold(a, ctx)) Tell(manager, "Established", names);
  if (!held) Fail({"Holding the service", std::move(held).error()});
  return *held;
}

}  // namespace

void Run(cancel::Context ctx) {
  auto conn = dbus::Connect(dbus::SystemBusAddress());
  // No bus to be reached ends it silently; a bus there that this host could not use is a failure.
  if (!conn && conn.error().unreachable) return;
  if (!conn) Fail({"Connecting to the system bus", std::move(conn).error().err});
  // The service manager's socket, when it asked for notifications; nothing is sent anywhere else. One that can't be
  // made for want of descriptors or memory is a failure: the manager would wait for a readiness that never comes.
  auto opened = notify::Open();
  if (!opened) Fail({"Opening NOTIFY_SOCKET", dbus::Error::Lasting(dbus::ErrnoText(opened.error()))});
  notify::Socket const manager = std::move(*opened);

  auto a = avahi::Open(conn->get());
  if (!a) Fail({"Avahi new", std::move(a).error()});

  // The group that holds the record; none from a withdrawal until the next round's EntryGroupNew.
  std::optional<avahi::EntryGroup> eg;
  // The first publication's every failure is fatal, a missing daemon's too.
  auto first = Publish(*a, eg);
  if (!first) Fail(first.error());
  Names names = std::move(*first);

  for (bool ready = false;;) {
    if (eg) {
      avahi::Woke const woke = HoldRecord(*a, ctx, names, manager, ready);
      if (woke == avahi::Woke::kCancelled) break;
      if (auto withdrawn = Withdraw(*a, eg, names, woke, manager); !withdrawn) {
        Recover(*a, eg, withdrawn.error());
      }
      continue;
    }

    if (!AwaitDaemon(*a, ctx, names, manager)) break;
    auto published = Publish(*a, eg);
    if (!published) {
      Recover(*a, eg, published.error());
      continue;
    }
    names = std::move(*published);
  }

  // A stop while no group exists has nothing to withdraw.
  if (eg) {
    [[maybe_unused]] auto reset = avahi::Reset(*eg);
  }
  // Closing the connection is left to its owner as `conn` goes out of scope, after `a` lets go of it.
}

}  // namespace mdnsserver

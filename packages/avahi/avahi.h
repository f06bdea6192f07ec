#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "avahi/watch.h"
#include "cancel/cancel.h"
#include "dbus/handles.h"

namespace avahi {

struct Queued;
// Frees a queued signal that Open's filter made with malloc.
struct FreeQueued {
  void operator()(Queued* queued) const noexcept;
};
using QueuedPtr = std::unique_ptr<Queued, FreeQueued>;
// A signal the filter kept, in the order the bus delivered it.
struct Queued {
  dbus::Message message;
  QueuedPtr next;
};
// The signals kept and not yet taken in. The filter runs whenever libdbus dispatches, a call's wait included; what
// the daemon and the bus report is taken in only when the client looks, so that it means what it meant before.
struct Inbox {
  QueuedPtr first;
  Queued* last = nullptr;
  Inbox() = default;
  Inbox(Inbox const&) = delete;
  Inbox& operator=(Inbox const&) = delete;
  ~Inbox();  // one at a time, as a long chain would go deep
};

// The client's state: the connection it watches and the one group it routes signals for (the
// publisher keeps one group at a time; a later EntryGroupNew takes the route over, Free ends it).
struct Router {
  dbus::ConnectionRef conn;
  dbus::Text path;  // the group's object path; null until EntryGroupNew and after Free or Forget
  // Unique bus name of the daemon we follow: the one that created the group, or the one the bus last named as the
  // owner of the daemon's name; empty while the name has none. Null until the first EntryGroupNew.
  dbus::Text owner;
  // The daemon that created the group, while it may still hold it after handing the name over without a gap;
  // null once it left with the name, and for no group.
  dbus::Text group_owner;
  std::optional<std::int32_t> state;  // latest StateChanged value, kept for inspection only
  // The serial of the daemon's latest GetHostName or GetState reply: what it sent before is already in the answer.
  std::optional<dbus_uint32_t> names_serial;
  Watch watch;  // what the daemon and the bus reported of the record since
  Inbox inbox;  // their signals, kept until taken in
};

// Takes the router's filter off its connection, then frees it.
struct CloseRouter {
  void operator()(Router* router) const noexcept;
};

// The Avahi client `a`, bound to one connection.
using Client = std::unique_ptr<Router, CloseRouter>;

// An entry group `eg` on the daemon. It borrows the client's connection and must not outlive the client.
struct EntryGroup {
  DBusConnection* conn;
  dbus::Text path;  // never null
};

// One service as AddService puts it on the wire. It borrows its texts.
struct Service {
  std::int32_t interface;
  std::int32_t protocol;
  std::uint32_t flags;
  char const* name;
  char const* type;
  char const* domain;
  char const* host;
  std::uint16_t port;
  std::span<std::string_view const> txt;
};

// Filters `conn` for the daemon's signals and subscribes to them with AddMatch, whose reply is ignored,
// then to the daemon's server state and to the owner of its bus name, which must both be granted.
std::expected<Client, dbus::Error> Open(DBusConnection* conn);

// Server.EntryGroupNew: a new, empty entry group whose signals `a` routes. What an earlier group reported is done
// with.
std::expected<EntryGroup, dbus::Error> EntryGroupNew(Client const& a);

// Server.GetHostName: the daemon's host name. What the daemon reported before it answered is in the name, so a
// rename seen until then is no longer news.
std::expected<dbus::Text, dbus::Error> GetHostName(Client const& a);

// Server.GetHostNameFqdn: the daemon's fully qualified host name.
std::expected<dbus::Text, dbus::Error> GetHostNameFqdn(Client const& a);

// Server.GetAlternativeServiceName: the name the daemon offers in place of `name` once it collided ("NAME #2" for
// "NAME", then "NAME #3").
std::expected<dbus::Text, dbus::Error> GetAlternativeServiceName(Client const& a, char const* name);

// EntryGroup.AddService: adds `service` to the group.
std::expected<void, dbus::Error> AddService(EntryGroup const& eg, Service const& service);

// EntryGroup.Commit: hands the group to the daemon, which then announces it.
std::expected<void, dbus::Error> Commit(EntryGroup const& eg);

// EntryGroup.Reset: withdraws everything in the group.
std::expected<void, dbus::Error> Reset(EntryGroup const& eg);

// EntryGroup.Free: withdraws everything in the group and removes it from the daemon. `a` stops routing its
// signals first, so nothing the daemon says of it afterwards speaks for a group of ours.
std::expected<void, dbus::Error> Free(Client const& a, EntryGroup const& eg);

// EntryGroup.Free, without waiting, at the daemon that made `eg` when that handed the bus name to another without a
// gap and so may still announce the record; nothing when it left with the name, which took the group along. Either
// way `a` stops routing the group's signals. Fails only when the call can't be made for want of memory.
std::expected<void, dbus::Error> Forget(Client const& a, EntryGroup const& eg);

// Server.GetState, asked of the daemon that the bus last named as the owner, by its unique name, so that no call can
// start a daemon: the newcomer's server state, taken in as the daemon's own report.
std::expected<void, dbus::Error> GetState(Client const& a);

// Whether the daemon we follow has left the bus, or handed its name over, by now: after a round trip with the bus,
// whatever the bus said before its answer has been taken in.
bool Departed(Client const& a);

// How a wait on the daemon ended, when it did not fail.
enum class Woke {
  kCancelled,    // `ctx` was cancelled
  kEstablished,  // the daemon reports the group of the current names established, told once each time
  kRenamed,      // the daemon takes another host name, so the published names are stale
  kCollided,     // another device's record holds the service's name, so the group collided
  kLeft,         // the daemon gave up its bus name, and took the group, if any, along
  kNewcomer,     // waiting: another daemon took the name, and its state is to be asked (GetState)
  kRunning,      // waiting: the daemon runs, under its new host name or as the newcomer
};

// Holds the published group until `ctx` is cancelled, the group is established or collides, the daemon takes
// another host name, or it leaves the bus (which comes first of those; a departure before all else). Fails, saying
// why, as soon as the record can't be kept true: the server or the group failed; and when the connection is lost.
std::expected<Woke, dbus::Error> Hold(Client const& a, cancel::Context ctx);

// With no group: waits until the daemon runs under its new host name, until a daemon takes the bus name again (to be
// asked its state), or until `ctx` is cancelled; fails as Hold does. With `departure`, a daemon we followed that has
// left, by now or while this waits, ends the wait first, as kLeft.
std::expected<Woke, dbus::Error> AwaitRunning(Client const& a, cancel::Context ctx, bool departure);

// The latest state the daemon reported for `eg`, if it reported one, once the signals kept are taken in.
std::optional<std::int32_t> State(Client const& a, EntryGroup const& eg);

}  // namespace avahi

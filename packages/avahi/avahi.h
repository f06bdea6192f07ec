#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus/handles.h"

namespace avahi {

// Where the daemon's signals for one entry group go.
struct GroupRoute {
  std::string owner;                  // unique bus name of the daemon that created the group
  std::optional<std::int32_t> state;  // latest StateChanged value, kept for inspection only
};

// The client's state: the connection it watches and the groups it routes signals to.
struct Router {
  dbus::ConnectionRef conn;
  std::map<std::string, GroupRoute, std::less<>> groups;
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
  std::string path;
};

// One service as AddService puts it on the wire.
struct Service {
  std::int32_t interface;
  std::int32_t protocol;
  std::uint32_t flags;
  std::string name;
  std::string type;
  std::string domain;
  std::string host;
  std::uint16_t port;
  std::vector<std::string> txt;
};

// Filters `conn` for the daemon's signals and subscribes to them with AddMatch, whose reply is ignored.
std::expected<Client, dbus::Error> Open(DBusConnection* conn);

// Server.EntryGroupNew: a new, empty entry group whose signals `a` routes.
std::expected<EntryGroup, dbus::Error> EntryGroupNew(Client const& a);

// Server.GetHostName: the daemon's host name.
std::expected<std::string, dbus::Error> GetHostName(Client const& a);

// Server.GetHostNameFqdn: the daemon's fully qualified host name.
std::expected<std::string, dbus::Error> GetHostNameFqdn(Client const& a);

// EntryGroup.AddService: adds `service` to the group.
std::expected<void, dbus::Error> AddService(EntryGroup const& eg, Service const& service);

// EntryGroup.Commit: hands the group to the daemon, which then announces it.
std::expected<void, dbus::Error> Commit(EntryGroup const& eg);

// EntryGroup.Reset: withdraws everything in the group.
std::expected<void, dbus::Error> Reset(EntryGroup const& eg);

// The latest state the daemon reported for `eg`, if it reported one.
std::optional<std::int32_t> State(Client const& a, EntryGroup const& eg);

}  // namespace avahi

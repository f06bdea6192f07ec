#include "avahi/avahi.h"

#include <string_view>

#include "dbus/call.h"

namespace avahi {

namespace {

constexpr char kBusName[] = "org.freedesktop.Avahi";
constexpr char kServerPath[] = "/";
constexpr char kServer[] = "org.freedesktop.Avahi.Server";
constexpr char kEntryGroup[] = "org.freedesktop.Avahi.EntryGroup";
constexpr char kMatchRule[] = "type='signal',interface='org.freedesktop.Avahi.*'";

// Records StateChanged for the groups we created; everything else goes on to libdbus's own handling,
// which answers Peer calls and rejects unknown method calls.
DBusHandlerResult RouteSignal(DBusConnection* /*conn*/, DBusMessage* message, void* data) noexcept {
  if (!dbus_message_is_signal(message, kEntryGroup, "StateChanged")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  auto* router = static_cast<Router*>(data);
  char const* path = dbus_message_get_path(message);
  char const* sender = dbus_message_get_sender(message);
  if (path == nullptr || sender == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  auto group = router->groups.find(std::string_view{path});
  // Any peer can send us signals; only the daemon that owns the group speaks for it.
  if (group == router->groups.end() || group->second.owner != sender) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  DBusMessageIter it;
  if (dbus_message_iter_init(message, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32) {
    std::int32_t state = 0;
    dbus_message_iter_get_basic(&it, &state);
    group->second.state = state;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

std::expected<dbus::Message, dbus::Error> CallServer(Client const& a, char const* member) {
  auto call = dbus::NewMethodCall(kBusName, kServerPath, kServer, member);
  if (!call) return std::unexpected(call.error());
  return dbus::Call(a->conn.get(), call->get());
}

std::expected<std::string, dbus::Error> ServerString(Client const& a, char const* member) {
  auto reply = CallServer(a, member);
  if (!reply) return std::unexpected(reply.error());
  return dbus::OnlyValue(reply->get(), DBUS_TYPE_STRING);
}

std::expected<void, dbus::Error> CallGroup(EntryGroup const& eg, DBusMessage* call) {
  auto reply = dbus::Call(eg.conn, call);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, dbus::Error> CallGroup(EntryGroup const& eg, char const* member) {
  auto call = dbus::NewMethodCall(kBusName, eg.path.c_str(), kEntryGroup, member);
  if (!call) return std::unexpected(call.error());
  return CallGroup(eg, call->get());
}

bool AppendString(DBusMessageIter* it, std::string const& value) {
  char const* text = value.c_str();
  return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &text);
}

// The TXT strings as "aay": one byte array each.
bool AppendTxt(DBusMessageIter* it, std::vector<std::string> const& txt) {
  DBusMessageIter array;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "ay", &array)) return false;
  for (std::string const& entry : txt) {
    DBusMessageIter bytes;
    if (!dbus_message_iter_open_container(&array, DBUS_TYPE_ARRAY, "y", &bytes)) {
      dbus_message_iter_abandon_container(it, &array);
      return false;
    }
    auto const* data = reinterpret_cast<unsigned char const*>(entry.data());
    if (!dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(entry.size())) ||
        !dbus_message_iter_close_container(&array, &bytes)) {
      dbus_message_iter_abandon_container(it, &array);
      return false;
    }
  }
  return dbus_message_iter_close_container(it, &array);
}

}  // namespace

void CloseRouter::operator()(Router* router) const noexcept {
  dbus_connection_remove_filter(router->conn.get(), RouteSignal, router);
  delete router;
}

std::expected<Client, dbus::Error> Open(DBusConnection* conn) {
  // Plain ownership until the filter is in: removing a filter never added is a fatal check in libdbus.
  auto router = std::make_unique<Router>(Router{dbus::Reference(conn), {}});
  if (!dbus_connection_add_filter(conn, RouteSignal, router.get(), nullptr)) {
    return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  }
  Client a{router.release()};
  auto call = dbus::NewMethodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
  if (!call) return std::unexpected(call.error());
  char const* rule = kMatchRule;
  if (!dbus_message_append_args(call->get(), DBUS_TYPE_STRING, &rule, DBUS_TYPE_INVALID)) {
    return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  }
  // The daemon sends its group signals straight to us, so the subscription's outcome doesn't matter.
  [[maybe_unused]] auto ignored = dbus::Call(conn, call->get());
  return a;
}

std::expected<EntryGroup, dbus::Error> EntryGroupNew(Client const& a) {
  auto reply = CallServer(a, "EntryGroupNew");
  if (!reply) return std::unexpected(reply.error());
  auto path = dbus::OnlyValue(reply->get(), DBUS_TYPE_OBJECT_PATH);
  if (!path) return std::unexpected(path.error());
  char const* owner = dbus_message_get_sender(reply->get());
  a->groups.insert_or_assign(*path, GroupRoute{owner != nullptr ? owner : "", std::nullopt});
  return EntryGroup{a->conn.get(), *path};
}

std::expected<std::string, dbus::Error> GetHostName(Client const& a) { return ServerString(a, "GetHostName"); }

std::expected<std::string, dbus::Error> GetHostNameFqdn(Client const& a) { return ServerString(a, "GetHostNameFqdn"); }

std::expected<void, dbus::Error> AddService(EntryGroup const& eg, Service const& service) {
  auto call = dbus::NewMethodCall(kBusName, eg.path.c_str(), kEntryGroup, "AddService");
  if (!call) return std::unexpected(call.error());
  DBusMessageIter it;
  dbus_message_iter_init_append(call->get(), &it);
  bool const appended =
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &service.interface) &&
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &service.protocol) &&
      dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &service.flags) && AppendString(&it, service.name) &&
      AppendString(&it, service.type) && AppendString(&it, service.domain) && AppendString(&it, service.host) &&
      dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &service.port) && AppendTxt(&it, service.txt);
  if (!appended) return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  return CallGroup(eg, call->get());
}

std::expected<void, dbus::Error> Commit(EntryGroup const& eg) { return CallGroup(eg, "Commit"); }

std::expected<void, dbus::Error> Reset(EntryGroup const& eg) { return CallGroup(eg, "Reset"); }

std::optional<std::int32_t> State(Client const& a, EntryGroup const& eg) {
  auto group = a->groups.find(eg.path);
  return group != a->groups.end() ? group->second.state : std::nullopt;
}

}  // namespace avahi

#include "avahi/avahi.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "dbus/call.h"

namespace avahi {

namespace {

constexpr char kBusName[] = "org.freedesktop.Avahi";
constexpr char kServerPath[] = "/";
constexpr char kServer[] = "org.freedesktop.Avahi.Server";
constexpr char kEntryGroup[] = "org.freedesktop.Avahi.EntryGroup";
constexpr char kMatchRule[] = "type='signal',interface='org.freedesktop.Avahi.*'";

// Records StateChanged for the group we created; everything else goes on to libdbus's own handling,
// which answers Peer calls and rejects unknown method calls.
DBusHandlerResult RouteSignal(DBusConnection* /*conn*/, DBusMessage* message, void* data) noexcept {
  if (!dbus_message_is_signal(message, kEntryGroup, "StateChanged")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  auto* router = static_cast<Router*>(data);
  char const* path = dbus_message_get_path(message);
  char const* sender = dbus_message_get_sender(message);
  if (path == nullptr || sender == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  // Any peer can send us signals; only the daemon that owns the group speaks for it.
  if (!router->path || std::strcmp(router->path.get(), path) != 0 || std::strcmp(router->owner.get(), sender) != 0) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  DBusMessageIter it;
  if (dbus_message_iter_init(message, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32) {
    std::int32_t state = 0;
    dbus_message_iter_get_basic(&it, &state);
    router->state = state;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

std::expected<dbus::Message, dbus::Error> CallServer(Client const& a, char const* member) {
  auto call = dbus::NewMethodCall(kBusName, kServerPath, kServer, member);
  if (!call) return std::unexpected(std::move(call).error());
  return dbus::Call(a->conn.get(), call->get());
}

// The reply's one string, copied out of the reply.
std::expected<dbus::Text, dbus::Error> ServerString(Client const& a, char const* member) {
  auto reply = CallServer(a, member);
  if (!reply) return std::unexpected(std::move(reply).error());
  auto value = dbus::OnlyValue(reply->get(), DBUS_TYPE_STRING);
  if (!value) return std::unexpected(std::move(value).error());
  dbus::Text copy = dbus::Copy(*value);
  if (!copy) return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  return copy;
}

std::expected<void, dbus::Error> CallGroup(EntryGroup const& eg, DBusMessage* call) {
  auto reply = dbus::Call(eg.conn, call);
  if (!reply) return std::unexpected(std::move(reply).error());
  return {};
}

std::expected<void, dbus::Error> CallGroup(EntryGroup const& eg, char const* member) {
  auto call = dbus::NewMethodCall(kBusName, eg.path.get(), kEntryGroup, member);
  if (!call) return std::unexpected(std::move(call).error());
  return CallGroup(eg, call->get());
}

bool AppendString(DBusMessageIter* it, char const* text) {
  return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &text);
}

// The TXT strings as "aay": one byte array each.
bool AppendTxt(DBusMessageIter* it, std::span<std::string_view const> txt) {
  DBusMessageIter array;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "ay", &array)) return false;
  for (std::string_view const entry : txt) {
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

// Ends a router that Open made with malloc and placement new.
void Destroy(Router* router) noexcept {
  router->~Router();
  std::free(router);
}

}  // namespace

void CloseRouter::operator()(Router* router) const noexcept {
  dbus_connection_remove_filter(router->conn.get(), RouteSignal, router);
  Destroy(router);
}

std::expected<Client, dbus::Error> Open(DBusConnection* conn) {
  // malloc and placement new, as operator new would bring in the C++ runtime library.
  void* memory = std::malloc(sizeof(Router));
  if (memory == nullptr) return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  // cppcheck-suppress unreadVariable ; cppcheck takes a placement new for a store that nothing reads
  auto* router = new (memory) Router{dbus::Reference(conn), nullptr, nullptr, std::nullopt};
  // The Client takes it only once the filter is in: removing a filter never added is a fatal check in libdbus.
  if (!dbus_connection_add_filter(conn, RouteSignal, router, nullptr)) {
    Destroy(router);
    return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  }
  Client a{router};
  auto call = dbus::NewMethodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
  if (!call) return std::unexpected(std::move(call).error());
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
  if (!reply) return std::unexpected(std::move(reply).error());
  auto path = dbus::OnlyValue(reply->get(), DBUS_TYPE_OBJECT_PATH);
  if (!path) return std::unexpected(std::move(path).error());
  char const* owner = dbus_message_get_sender(reply->get());
  dbus::Text route_path = dbus::Copy(*path);
  dbus::Text route_owner = dbus::Copy(owner != nullptr ? owner : "");
  dbus::Text group_path = dbus::Copy(*path);
  if (!route_path || !route_owner || !group_path) return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  a->path = std::move(route_path);
  a->owner = std::move(route_owner);
  a->state = std::nullopt;
  return EntryGroup{a->conn.get(), std::move(group_path)};
}

std::expected<dbus::Text, dbus::Error> GetHostName(Client const& a) { return ServerString(a, "GetHostName"); }

std::expected<dbus::Text, dbus::Error> GetHostNameFqdn(Client const& a) { return ServerString(a, "GetHostNameFqdn"); }

std::expected<void, dbus::Error> AddService(EntryGroup const& eg, Service const& service) {
  auto call = dbus::NewMethodCall(kBusName, eg.path.get(), kEntryGroup, "AddService");
  if (!call) return std::unexpected(std::move(call).error());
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
  bool const routed = a->path && std::strcmp(a->path.get(), eg.path.get()) == 0;
  return routed ? a->state : std::nullopt;
}

}  // namespace avahi

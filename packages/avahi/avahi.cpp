#include "avahi/avahi.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "dbus/call.h"
#include "dbus/connection.h"

namespace avahi {

namespace {

constexpr char kBusName[] = "org.freedesktop.Avahi";
constexpr char kServerPath[] = "/";
constexpr char kServer[] = "org.freedesktop.Avahi.Server";
constexpr char kEntryGroup[] = "org.freedesktop.Avahi.EntryGroup";
constexpr char kMatchRule[] = "type='signal',interface='org.freedesktop.Avahi.*'";
// The bus refuses the rule above (a wildcard is no interface name), so the broadcasts that holding needs
// are asked for by rules of their own, each bound to the one sender that may speak.
constexpr char kServerStateRule[] =
    "type='signal',sender='org.freedesktop.Avahi',path='/',interface='org.freedesktop.Avahi.Server',"
    "member='StateChanged'";
constexpr char kOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.Avahi'";

bool Equal(char const* a, char const* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// The signal's leading int32, its state.
std::optional<std::int32_t> StateOf(DBusMessage* message) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(message, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INT32) {
    return std::nullopt;
  }
  std::int32_t state = 0;
  dbus_message_iter_get_basic(&it, &state);
  return state;
}

// Whether the daemon sent `message` after it answered GetHostName (serials count up, and may wrap).
bool AfterNames(Router const& router, DBusMessage* message) {
  if (!router.names_serial) return true;
  return static_cast<std::int32_t>(dbus_message_get_serial(message) - *router.names_serial) > 0;
}

// `message` as a report on the daemon, with who sent it and when; nothing for a signal that tells nothing of it.
std::optional<Report> ReportOf(Router const& router, DBusMessage* message) {
  char const* sender = dbus_message_get_sender(message);
  char const* path = dbus_message_get_path(message);
  bool const from_daemon = Equal(router.owner.get(), sender);
  if (dbus_message_is_signal(message, kEntryGroup, "StateChanged")) {
    auto const state = StateOf(message);
    if (!state) return std::nullopt;
    return Report{Topic::kGroupState, from_daemon && Equal(router.path.get(), path), AfterNames(router, message),
                  *state};
  }
  if (dbus_message_is_signal(message, kServer, "StateChanged")) {
    auto const state = StateOf(message);
    if (!state) return std::nullopt;
    return Report{Topic::kServerState, from_daemon && Equal(path, kServerPath), AfterNames(router, message), *state};
  }
  return std::nullopt;
}

// Follows NameOwnerChanged(name, old owner, new owner) for the daemon's name, from the first group on. Only the bus
// stamps its own name as the sender, so no peer can forge this, and the owner it names is the only one followed.
void FollowOwner(Router& router, DBusMessage* message) {
  char const* sender = dbus_message_get_sender(message);
  if (!router.owner || !Equal(sender, DBUS_SERVICE_DBUS) || !Equal(dbus_message_get_path(message), DBUS_PATH_DBUS)) {
    return;
  }
  char const* name = nullptr;
  char const* old_owner = nullptr;
  char const* new_owner = nullptr;
  if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                             DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) ||
      !Equal(name, kBusName)) {
    return;
  }
  char const* owner = router.owner.get();
  bool const came = *new_owner != '\0' && !Equal(new_owner, owner);
  // Earlier changes, which ended with our daemon as the owner, are history; a newcomer we were not told the old
  // owner's going of has taken its place all the same.
  bool const gone = *owner != '\0' && (Equal(old_owner, owner) || came);
  if (gone) {
    // Leaving with the name, the daemon took our group along; handing it over, it may still hold it.
    if (*new_owner == '\0' && Equal(old_owner, router.group_owner.get())) router.group_owner.reset();
    router.owner = dbus::Copy("");
    router.watch = Next(router.watch, Report{Topic::kDaemonGone, true, true, 0});
  }
  if (came) {
    router.owner = dbus::Copy(new_owner);
    router.names_serial.reset();  // the newcomer numbers its messages afresh
    router.watch = Next(router.watch, Report{Topic::kDaemonCame, true, true, 0});
  }
  if (!router.owner && router.watch.lost == nullptr) router.watch.lost = dbus::kOutOfMemory;
}

// Takes in one signal of the daemon's or the bus's.
void Route(Router& router, DBusMessage* message) {
  if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
    FollowOwner(router, message);
    return;
  }
  auto const report = ReportOf(router, message);
  if (!report) return;
  if (report->topic == Topic::kGroupState && report->authentic) router.state = report->state;
  router.watch = Next(router.watch, *report);
}

// Takes in, in order, every signal kept since the last time.
void TakeIn(Router& router) {
  while (router.inbox.first) {
    QueuedPtr queued = std::move(router.inbox.first);
    router.inbox.first = std::move(queued->next);
    if (!router.inbox.first) router.inbox.last = nullptr;
    Route(router, queued->message.get());
  }
}

// Keeps the signals that may tell of the daemon or its name; everything goes on to libdbus's own handling as well,
// which answers Peer calls and rejects unknown method calls.
DBusHandlerResult KeepSignal(DBusConnection* /*conn*/, DBusMessage* message, void* data) noexcept {
  auto* router = static_cast<Router*>(data);
  bool const kept = dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") ||
                    dbus_message_is_signal(message, kEntryGroup, "StateChanged") ||
                    dbus_message_is_signal(message, kServer, "StateChanged");
  if (!kept) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  // malloc and placement new, as operator new would bring in the C++ runtime library.
  void* memory = std::malloc(sizeof(Queued));
  if (memory == nullptr) {
    // A report missed could leave a record that is no longer true: holding fails, saying why.
    if (router->watch.lost == nullptr) router->watch.lost = dbus::kOutOfMemory;
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  QueuedPtr queued{new (memory) Queued{dbus::Message{dbus_message_ref(message)}, nullptr}};
  Queued* const added = queued.get();
  if (router->inbox.last != nullptr) {
    router->inbox.last->next = std::move(queued);
  } else {
    router->inbox.first = std::move(queued);
  }
  router->inbox.last = added;
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Whether the daemon we followed gave up its bus name since it last ran.
bool Away(Watch const& watch) { return watch.ownerless || watch.newcomer; }

// Holding ends once the record can't be kept true, the group is established or collides, the daemon takes
// another host name, or it leaves the bus.
bool HoldingNews(void* data) noexcept {
  auto& router = *static_cast<Router*>(data);
  TakeIn(router);
  Watch const& watch = router.watch;
  return watch.lost != nullptr || watch.renamed || watch.collided || watch.established || Away(watch);
}

// Waiting with no group ends once the record can't be kept true, the daemon runs, or a newcomer is to be asked.
bool LostOrRunning(void* data) noexcept {
  auto& router = *static_cast<Router*>(data);
  TakeIn(router);
  Watch const& watch = router.watch;
  return watch.lost != nullptr || watch.running || watch.newcomer;
}

// The same, and also once the daemon we followed has left.
bool LostRunningOrAway(void* data) noexcept {
  return LostOrRunning(data) || Away(static_cast<Router*>(data)->watch);
}

// Dispatches until cancelled (false) or `tripped` says news came (true); a record that can't be kept true is a
// failure.
std::expected<bool, dbus::Error> Follow(Client const& a, cancel::Context ctx, bool (*tripped)(void*) noexcept) {
  auto ended = dbus::HoldUntil(a->conn.get(), ctx, dbus::Tripwire{tripped, a.get()});
  if (!ended) return std::unexpected(std::move(ended).error());
  if (a->watch.lost != nullptr) return std::unexpected(dbus::Error::Lasting(a->watch.lost));
  return *ended == dbus::Ended::kTripped;
}

// The server's `member`, with the one string `argument` when given.
std::expected<dbus::Message, dbus::Error> CallServer(Client const& a, char const* member,
                                                     char const* argument = nullptr) {
  auto call = dbus::NewMethodCall(kBusName, kServerPath, kServer, member);
  if (!call) return std::unexpected(std::move(call).error());
  if (argument != nullptr && !dbus_message_append_args(call->get(), DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
    return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  }
  return dbus::Call(a->conn.get(), call->get());
}

// The reply's one string, copied out of the reply; `serial`, when given, takes the reply's serial.
std::expected<dbus::Text, dbus::Error> ServerString(Client const& a, char const* member,
                                                    std::optional<dbus_uint32_t>* serial = nullptr,
                                                    char const* argument = nullptr) {
  auto reply = CallServer(a, member, argument);
  if (!reply) return std::unexpected(std::move(reply).error());
  if (serial != nullptr) *serial = dbus_message_get_serial(reply->get());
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

// Sends the bus an AddMatch for `rule`; its reply is awaited later.
std::expected<dbus::PendingCall, dbus::Error> SendAddMatch(DBusConnection* conn, char const* rule) {
  auto call = dbus::NewMethodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
  if (!call) return std::unexpected(std::move(call).error());
  if (!dbus_message_append_args(call->get(), DBUS_TYPE_STRING, &rule, DBUS_TYPE_INVALID)) {
    return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  }
  return dbus::Send(conn, call->get());
}

// Ends a router that Open made with malloc and placement new.
void Destroy(Router* router) noexcept {
  router->~Router();
  std::free(router);
}

}  // namespace

void FreeQueued::operator()(Queued* queued) const noexcept {
  queued->~Queued();
  std::free(queued);
}

Inbox::~Inbox() {
  while (first) first = std::move(first->next);
}

void CloseRouter::operator()(Router* router) const noexcept {
  dbus_connection_remove_filter(router->conn.get(), KeepSignal, router);
  Destroy(router);
}

std::expected<Client, dbus::Error> Open(DBusConnection* conn) {
  // malloc and placement new, as operator new would bring in the C++ runtime library.
  void* memory = std::malloc(sizeof(Router));
  if (memory == nullptr) return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  // cppcheck-suppress unreadVariable ; cppcheck takes a placement new for a store that nothing reads
  auto* router =
      new (memory) Router{dbus::Reference(conn), nullptr, nullptr, nullptr, std::nullopt, std::nullopt, {}, {}};
  // The Client takes it only once the filter is in: removing a filter never added is a fatal check in libdbus.
  if (!dbus_connection_add_filter(conn, KeepSignal, router, nullptr)) {
    Destroy(router);
    return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  }
  Client a{router};
  // One round trip for all three: the bus takes them in order, so the first goes first as it must.
  auto ignored = SendAddMatch(conn, kMatchRule);
  if (!ignored) return std::unexpected(std::move(ignored).error());
  auto server_state = SendAddMatch(conn, kServerStateRule);
  if (!server_state) return std::unexpected(std::move(server_state).error());
  auto owner = SendAddMatch(conn, kOwnerRule);
  if (!owner) return std::unexpected(std::move(owner).error());
  // The daemon sends its group signals straight to us, so the first subscription's outcome doesn't matter.
  [[maybe_unused]] auto unexamined = dbus::Await(conn, *ignored);
  // Without these two the publisher could not tell a renamed host or a departed daemon, and would hold a
  // record that is no longer true.
  if (auto granted = dbus::Await(conn, *server_state); !granted) return std::unexpected(std::move(granted).error());
  if (auto granted = dbus::Await(conn, *owner); !granted) return std::unexpected(std::move(granted).error());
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
  dbus::Text group_owner = dbus::Copy(owner != nullptr ? owner : "");
  dbus::Text group_path = dbus::Copy(*path);
  if (!route_path || !route_owner || !group_owner || !group_path) {
    return std::unexpected(dbus::Error{dbus::kOutOfMemory});
  }
  a->path = std::move(route_path);
  a->owner = std::move(route_owner);
  a->group_owner = std::move(group_owner);
  a->state = std::nullopt;
  a->watch = Next(a->watch, Step::kGroupMade);
  return EntryGroup{a->conn.get(), std::move(group_path)};
}

std::expected<dbus::Text, dbus::Error> GetHostName(Client const& a) {
  auto name = ServerString(a, "GetHostName", &a->names_serial);
  if (name) a->watch = Next(a->watch, Step::kNamesRead);
  return name;
}

std::expected<dbus::Text, dbus::Error> GetHostNameFqdn(Client const& a) { return ServerString(a, "GetHostNameFqdn"); }

std::expected<dbus::Text, dbus::Error> GetAlternativeServiceName(Client const& a, char const* name) {
  return ServerString(a, "GetAlternativeServiceName", nullptr, name);
}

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

namespace {

// Stops routing `eg`'s signals: whatever the daemon still says of this path, in reply or after, names no group of
// ours.
void Unroute(Client const& a, EntryGroup const& eg) {
  if (a->path && std::strcmp(a->path.get(), eg.path.get()) == 0) {
    a->path.reset();
    a->state = std::nullopt;
  }
}

}  // namespace

std::expected<void, dbus::Error> Free(Client const& a, EntryGroup const& eg) {
  Unroute(a, eg);
  auto freed = CallGroup(eg, "Free");
  // Until the daemon answers, a handover may have left the group at the old owner, to be forgotten there.
  if (freed) a->group_owner.reset();
  return freed;
}

std::expected<void, dbus::Error> Forget(Client const& a, EntryGroup const& eg) {
  dbus::Text const old_owner = std::move(a->group_owner);
  Unroute(a, eg);
  if (!old_owner || Equal(old_owner.get(), a->owner.get())) return {};
  // Not awaited: the old owner is no daemon of ours now, and one that hangs must not hold the publisher up.
  auto call = dbus::NewMethodCall(old_owner.get(), eg.path.get(), kEntryGroup, "Free");
  if (!call) return std::unexpected(std::move(call).error());
  auto unawaited = dbus::Send(eg.conn, call->get());
  // A closed connection takes the group along at every daemon; only a call that could not be made is a failure.
  if (!unawaited && dbus_connection_get_is_connected(eg.conn)) return std::unexpected(std::move(unawaited).error());
  return {};
}

std::expected<void, dbus::Error> GetState(Client const& a) {
  a->watch = Next(a->watch, Step::kStateAsked);
  auto call = dbus::NewMethodCall(a->owner.get(), kServerPath, kServer, "GetState");
  if (!call) return std::unexpected(std::move(call).error());
  auto reply = dbus::Call(a->conn.get(), call->get());
  if (!reply) return std::unexpected(std::move(reply).error());
  auto state = dbus::OnlyInt32(reply->get());
  if (!state) return std::unexpected(std::move(state).error());
  // What the newcomer sent before this answer is already in it.
  a->names_serial = dbus_message_get_serial(reply->get());
  a->watch = Next(a->watch, Report{Topic::kServerState, true, true, *state});
  return {};
}

bool Departed(Client const& a) {
  if (!dbus::Settle(a->conn.get())) return false;
  TakeIn(*a);
  return Away(a->watch);
}

std::expected<Woke, dbus::Error> Hold(Client const& a, cancel::Context ctx) {
  auto news = Follow(a, ctx, HoldingNews);
  if (!news) return std::unexpected(std::move(news).error());
  if (!*news) return Woke::kCancelled;
  if (Away(a->watch)) return Woke::kLeft;       // whatever else came, the group is gone
  if (a->watch.renamed) return Woke::kRenamed;  // whatever else came, the names are stale
  if (a->watch.collided) return Woke::kCollided;
  a->watch = Next(a->watch, Step::kEstablishmentTold);
  return Woke::kEstablished;
}

std::expected<Woke, dbus::Error> AwaitRunning(Client const& a, cancel::Context ctx, bool departure) {
  auto news = Follow(a, ctx, departure ? LostRunningOrAway : LostOrRunning);
  if (!news) return std::unexpected(std::move(news).error());
  if (!*news) return Woke::kCancelled;
  if (departure && Away(a->watch)) return Woke::kLeft;
  // A newcomer that already told us it runs needs no asking.
  if (!a->watch.running) return Woke::kNewcomer;
  a->watch = Next(a->watch, Step::kResumed);
  return Woke::kRunning;
}

std::optional<std::int32_t> State(Client const& a, EntryGroup const& eg) {
  TakeIn(*a);
  bool const routed = a->path && std::strcmp(a->path.get(), eg.path.get()) == 0;
  return routed ? a->state : std::nullopt;
}

}  // namespace avahi

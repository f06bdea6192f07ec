#include "dbus/call.h"

#include <sys/ioctl.h>

#include <ctime>
#include <optional>
#include <utility>

namespace dbus {

std::expected<Message, Error> NewMethodCall(char const* destination, char const* path, char const* interface,
                                            char const* member) {
  Message call{dbus_message_new_method_call(destination, path, interface, member)};
  if (!call) return std::unexpected(Error{kOutOfMemory});
  return call;
}

std::expected<PendingCall, Error> Send(DBusConnection* conn, DBusMessage* call) {
  DBusPendingCall* raw = nullptr;
  if (!dbus_connection_send_with_reply(conn, call, &raw, DBUS_TIMEOUT_INFINITE)) {
    return std::unexpected(Error{kOutOfMemory});
  }
  // libdbus hands back no pending call when the connection is already closed.
  if (raw == nullptr) return std::unexpected(Error{kDisconnected});
  return PendingCall{raw};
}

std::expected<Message, Error> Call(DBusConnection* conn, DBusMessage* call) {
  auto pending = Send(conn, call);
  if (!pending) return std::unexpected(std::move(pending).error());
  return Await(conn, *pending);
}

namespace {

// How often a dispatch that libdbus could not make for want of memory is tried, all told: a passing shortage is
// ridden out, one that lasts is a failure.
constexpr int kDispatchTries = 3;

// One try of Dispatch: nothing when libdbus needed memory and has the message still.
std::optional<DBusDispatchStatus> TryDispatch(DBusConnection* conn) {
  DBusMessage* const head = dbus_connection_borrow_message(conn);
  if (head == nullptr) {
    DBusDispatchStatus const status = dbus_connection_get_dispatch_status(conn);
    if (status == DBUS_DISPATCH_NEED_MEMORY) return std::nullopt;
    return status;
  }
  // Held across the dispatch, so that it can't be freed and its memory made into the next message.
  Message const held{dbus_message_ref(head)};
  dbus_connection_return_message(conn, head);
  DBusDispatchStatus const status = dbus_connection_dispatch(conn);
  if (status == DBUS_DISPATCH_NEED_MEMORY) return std::nullopt;
  if (status != DBUS_DISPATCH_DATA_REMAINS) return status;
  DBusMessage* const next = dbus_connection_borrow_message(conn);
  if (next == nullptr) return status;
  bool const put_back = next == held.get();
  dbus_connection_return_message(conn, next);
  if (put_back) return std::nullopt;
  return status;
}

}  // namespace

std::expected<DBusDispatchStatus, Error> Dispatch(DBusConnection* conn) {
  for (int tries = 0; tries < kDispatchTries; ++tries) {
    if (auto status = TryDispatch(conn)) return *status;
  }
  return std::unexpected(Error{kOutOfMemory});
}

namespace {

// Milliseconds on a clock that never jumps.
long long Now() {
  timespec now{};
  static_cast<void>(clock_gettime(CLOCK_MONOTONIC, &now));  // cannot fail for this clock on Linux
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether the message at the head of the queue is a method call of a peer's.
bool CallFirst(DBusConnection* conn) {
  DBusMessage* const head = dbus_connection_borrow_message(conn);
  if (head == nullptr) return false;
  bool const call = dbus_message_get_type(head) == DBUS_MESSAGE_TYPE_METHOD_CALL;
  dbus_connection_return_message(conn, head);
  return call;
}

// The bytes the bus sent that wait on the socket, unread.
int Waiting(DBusConnection* conn) {
  int fd = -1;
  int bytes = 0;
  if (!dbus_connection_get_socket(conn, &fd) || ioctl(fd, FIONREAD, &bytes) != 0) return 0;
  return bytes;
}

// How long libdbus may leave what waits on the socket unread, round after round, before that counts as a want of
// memory: a read it could not make for one is told to no one, and it would try again at once, for good.
constexpr long long kStallMs = 1000;

}  // namespace

std::expected<Message, Error> Reply(DBusConnection* conn, PendingCall const& pending, int timeout_ms) {
  // Not dbus_pending_call_block: with messages queued ahead of the reply, that waits for more bytes from the bus
  // even when a failed allocation left the reply read but not taken in, and with no time limit it waits for good.
  // Dispatching the signals and replies queued ahead lets libdbus take in what it read, and tells when it needs
  // memory for that.
  long long const deadline = timeout_ms < 0 ? -1 : Now() + timeout_ms;
  long long stalled = -1;  // since when libdbus left the same bytes unread
  while (!dbus_pending_call_get_completed(pending.get())) {
    if (CallFirst(conn)) {
      // A peer's call is answered only once the caller holds again, after all that came before it; libdbus finds
      // the reply behind it. Only a failed allocation amid the reply's reading, with a peer's call queued ahead,
      // would still wait here, for what libdbus then holds unseen.
      dbus_pending_call_block(pending.get());
      break;
    }
    auto dispatched = Dispatch(conn);
    if (!dispatched) return std::unexpected(std::move(dispatched).error());
    // What was dispatched may have been the reply itself.
    if (*dispatched == DBUS_DISPATCH_DATA_REMAINS || dbus_pending_call_get_completed(pending.get())) continue;
    // Closed, and every reply that came before dispatched: libdbus's own error for the call went by as a message of
    // its own, as the call had left its table by then.
    if (!dbus_connection_get_is_connected(conn)) return std::unexpected(Error{kDisconnected});
    long long const left = deadline < 0 ? -1 : deadline - Now();
    if (deadline >= 0 && left <= 0) return std::unexpected(Error{kNoReply});
    int const before = Waiting(conn);
    dbus_connection_read_write(conn, static_cast<int>(left));
    if (before == 0 || Waiting(conn) != before) {
      stalled = -1;
    } else if (stalled < 0) {
      stalled = Now();
    } else if (Now() - stalled >= kStallMs) {
      return std::unexpected(Error{kOutOfMemory});
    }
  }
  Message reply{dbus_pending_call_steal_reply(pending.get())};
  if (!reply) return std::unexpected(Error{kDisconnected});
  return reply;
}

std::expected<Message, Error> Await(DBusConnection* conn, PendingCall const& pending) {
  auto reply = Reply(conn, pending, -1);
  if (!reply || dbus_message_get_type(reply->get()) != DBUS_MESSAGE_TYPE_ERROR) return reply;
  // A reply that libdbus made up itself carries no sender: the connection died under the call.
  if (dbus_message_get_sender(reply->get()) == nullptr && !dbus_connection_get_is_connected(conn)) {
    return std::unexpected(Error{kDisconnected});
  }
  // Copied whole, since the reply goes: the daemon's words are never cut short.
  return std::unexpected(Error{Copy(ErrorText(reply->get()))});
}

char const* ErrorText(DBusMessage* reply) {
  // Not dbus_set_error_from_message: for well-known error names without a text it substitutes a
  // canned phrase of its own instead of the name.
  DBusMessageIter it;
  if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
    char const* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    return text;
  }
  char const* name = dbus_message_get_error_name(reply);
  return name != nullptr ? name : "";
}

namespace {

// The reply's one value, of exactly `type`, as libdbus's basic getter fills a `T`.
template <typename T>
std::expected<T, Error> Only(DBusMessage* reply, int type) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != type ||
      dbus_message_iter_has_next(&it)) {
    char const* signature = dbus_message_get_signature(reply);
    char const expected = static_cast<char>(type);
    return std::unexpected(Joined({"reply has signature \"", signature != nullptr ? signature : "", "\", expected \"",
                                   std::string_view{&expected, 1}, "\""}));
  }
  T value{};
  dbus_message_iter_get_basic(&it, &value);
  return value;
}

}  // namespace

std::expected<char const*, Error> OnlyValue(DBusMessage* reply, int type) { return Only<char const*>(reply, type); }

std::expected<std::int32_t, Error> OnlyInt32(DBusMessage* reply) { return Only<std::int32_t>(reply, DBUS_TYPE_INT32); }

}  // namespace dbus

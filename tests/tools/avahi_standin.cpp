// A stand-in for the Avahi daemon on a test bus, for the replies a real daemon never gives.
// Written straight on libdbus, apart from the project's own bus layer, so a fault there can't hide.
//
//   avahi_standin ADDRESS [METHOD=FAULT]...
//
// Owns org.freedesktop.Avahi, prints "ready" once it does and "answered METHOD" after each reply, and answers
// EntryGroupNew, GetHostName, GetHostNameFqdn, AddService, Commit and Reset correctly unless a FAULT is named for that
// method; a correct Commit is preceded by the group's StateChanged to established, sent to the caller.
//   error-text    error reply org.example.Standin.Refused with the text "METHOD refused by the stand-in"
//   error-bare    error reply org.example.Standin.Refused with no body
//   error-failed  error reply org.freedesktop.DBus.Error.Failed with no body
//   error-int     error reply org.example.Standin.Refused whose body is one int32
//   wrong-type    a reply of the wrong type (a string for a path, an int32 for a string)
//   no-value      an empty reply
//   extra-value   the right value followed by a second string
//   vanish        exit without replying
//   hang          print "reached METHOD" and never reply, still serving everything else
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr char kGroupPath[] = "/Client1/EntryGroup1";
constexpr char kRefused[] = "org.example.Standin.Refused";

std::map<std::string, std::string> faults;

void Send(DBusConnection* conn, DBusMessage* m) {
  dbus_connection_send(conn, m, nullptr);
  dbus_connection_flush(conn);
  dbus_message_unref(m);
}

void SendEstablished(DBusConnection* conn, DBusMessage* commit) {
  DBusMessage* signal = dbus_message_new_signal(kGroupPath, "org.freedesktop.Avahi.EntryGroup", "StateChanged");
  dbus_message_set_destination(signal, dbus_message_get_sender(commit));
  std::int32_t const established = 2;
  char const* error = "org.freedesktop.Avahi.Success";
  dbus_message_append_args(signal, DBUS_TYPE_INT32, &established, DBUS_TYPE_STRING, &error, DBUS_TYPE_INVALID);
  Send(conn, signal);
}

DBusMessage* Error(DBusMessage* call, char const* name, char const* text) {
  return dbus_message_new_error(call, name, text);
}

// The reply a real daemon would give; `type` is the one value's type, or 0 for none.
DBusMessage* Correct(DBusMessage* call, int type, char const* value) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  if (type != 0) dbus_message_append_args(reply, type, &value, DBUS_TYPE_INVALID);
  return reply;
}

DBusMessage* Faulty(DBusMessage* call, std::string const& fault, int type, char const* value) {
  std::string const member = dbus_message_get_member(call);
  if (fault == "error-text") return Error(call, kRefused, (member + " refused by the stand-in").c_str());
  if (fault == "error-bare") return Error(call, kRefused, nullptr);
  if (fault == "error-failed") return Error(call, DBUS_ERROR_FAILED, nullptr);
  if (fault == "error-int") {
    DBusMessage* reply = Error(call, kRefused, nullptr);
    std::int32_t const code = 7;
    dbus_message_append_args(reply, DBUS_TYPE_INT32, &code, DBUS_TYPE_INVALID);
    return reply;
  }
  if (fault == "wrong-type") {
    DBusMessage* reply = dbus_message_new_method_return(call);
    if (type == DBUS_TYPE_STRING) {
      std::int32_t const number = 7;
      dbus_message_append_args(reply, DBUS_TYPE_INT32, &number, DBUS_TYPE_INVALID);
    } else {
      dbus_message_append_args(reply, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID);
    }
    return reply;
  }
  if (fault == "no-value") return dbus_message_new_method_return(call);
  if (fault == "extra-value") {
    DBusMessage* reply = Correct(call, type, value);
    char const* extra = "extra";
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &extra, DBUS_TYPE_INVALID);
    return reply;
  }
  if (fault == "vanish") std::_Exit(0);
  std::fprintf(stderr, "avahi_standin: unknown fault %s\n", fault.c_str());
  std::_Exit(2);
}

DBusHandlerResult Serve(DBusConnection* conn, DBusMessage* call, void* /*data*/) {
  if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  struct Method {
    char const* interface;
    char const* member;
    int type;
    char const* value;
  };
  static Method const methods[] = {
      {"org.freedesktop.Avahi.Server", "EntryGroupNew", DBUS_TYPE_OBJECT_PATH, kGroupPath},
      {"org.freedesktop.Avahi.Server", "GetHostName", DBUS_TYPE_STRING, "standin"},
      {"org.freedesktop.Avahi.Server", "GetHostNameFqdn", DBUS_TYPE_STRING, "standin.local"},
      {"org.freedesktop.Avahi.EntryGroup", "AddService", 0, nullptr},
      {"org.freedesktop.Avahi.EntryGroup", "Commit", 0, nullptr},
      {"org.freedesktop.Avahi.EntryGroup", "Reset", 0, nullptr},
  };
  for (Method const& m : methods) {
    if (!dbus_message_is_method_call(call, m.interface, m.member)) continue;
    auto const fault = faults.find(m.member);
    if (fault != faults.end() && fault->second == "hang") {
      // The test kills the bus now, while the caller waits for this reply.
      std::printf("reached %s\n", m.member);
      std::fflush(stdout);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Like the daemon, report the committed group as established, ahead of the reply.
    if (std::strcmp(m.member, "Commit") == 0 && fault == faults.end()) SendEstablished(conn, call);
    Send(conn, fault == faults.end() ? Correct(call, m.type, m.value) : Faulty(call, fault->second, m.type, m.value));
    // Tells the test which calls were answered, also on buses that a monitor can't log in to.
    std::printf("answered %s\n", m.member);
    std::fflush(stdout);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: avahi_standin ADDRESS [METHOD=FAULT]...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) return 2;
    faults[std::string(argv[i], eq)] = eq + 1;
  }
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_connection_open_private(argv[1], &err);
  if (conn == nullptr || !dbus_bus_register(conn, &err)) {
    std::fprintf(stderr, "avahi_standin: %s\n", err.message);
    return 1;
  }
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  dbus_connection_add_filter(conn, Serve, nullptr, nullptr);
  if (dbus_bus_request_name(conn, "org.freedesktop.Avahi", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "avahi_standin: could not own the name\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (dbus_connection_read_write_dispatch(conn, -1)) {
  }
  return 0;
}

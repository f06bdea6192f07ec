// A stand-in for the Avahi daemon on a test bus, for the replies a real daemon never gives.
// Written straight on libdbus, apart from the project's own bus layer, so a fault there can't hide.
//
//   avahi_standin ADDRESS [--replace] [--state=N] [--host-name=NAME] [METHOD=FAULT | METHOD@N=FAULT]...
//   avahi_standin ADDRESS --forge-to=NAME
//
// Owns org.freedesktop.Avahi (taking it over from another stand-in with --replace), prints "ready" once it does and
// "answered METHOD" after each reply, and answers GetState (N, 2 unless --state names another: running),
// EntryGroupNew, GetHostName, GetHostNameFqdn, GetAlternativeServiceName, AddService, Commit, Reset and Free
// correctly unless a FAULT is named for that method
// (METHOD@N: for its Nth call only); a correct Commit is preceded by the group's StateChanged to established, sent to
// the caller. Each EntryGroupNew makes a group of its own (/Client1/EntryGroup1, then 2, ...), which lives until
// Free; a call on a group that does not live is refused, as the daemon has no such object.
// GetAlternativeServiceName answers "NAME #2" for "NAME", and "NAME #N+1" for "NAME #N", as Avahi does.
// Lines on stdin make it speak as the daemon does, and it prints "did LINE" once it has:
//   server N      broadcast the server's StateChanged to N, which GetState answers from then on
//   group N       send the latest group's StateChanged to N to the client that made the group
//   freed-group N the same from the path of the group freed last, as the daemon may still send it
//   count         print "groups LIVE max MOST": the groups living now, and the most that ever lived at once
//   rename NAME   answer GetHostName with NAME and GetHostNameFqdn with NAME.local from now on (--host-name: from
//                 the start; "standin" by default)
//   release       give up the bus name
//   take          take it again, once free
//   mark          nothing: once it says "did mark", everything it took in before has been answered
// With --forge-to it owns no name and is a foreign peer instead: "server N" and "group N" go to NAME alone, as
// signals numbered far past any serial the daemon reaches in a test, so that only the sender check can drop them.
//   error-text    error reply org.example.Standin.Refused with the text "METHOD refused by the stand-in"
//   error-bare    error reply org.example.Standin.Refused with no body
//   error-failed  error reply org.freedesktop.DBus.Error.Failed with no body
//   error-int     error reply org.example.Standin.Refused whose body is one int32
//   wrong-type    a reply of the wrong type (a string for a path, an int32 for a string)
//   no-value      an empty reply
//   extra-value   the right value followed by a second string
//   vanish        exit without replying
//   hang          print "reached METHOD" and never reply, still serving everything else
//   collision-first  broadcast the server's StateChanged to collision, then reply correctly
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {

constexpr char kGroupPrefix[] = "/Client1/EntryGroup";
constexpr char kRefused[] = "org.example.Standin.Refused";

std::map<std::string, std::string> faults;  // by METHOD, or METHOD@N for the Nth call
std::map<std::string, int> calls;          // how often each method was called
std::map<std::string, std::string> groups;  // the living groups, by path: who made each, to whom its signals go
std::string latest_group;  // the group made last, or the first one to be made; main names it
std::string latest_client;  // who made it
std::string freed_group;    // the group freed last; main names it as latest_group
std::size_t most_groups = 0;              // the most groups that lived at once
int groups_made = 0;
std::string host_name;  // what GetHostName answers, and GetHostNameFqdn with ".local"; main names it "standin"
std::string host_fqdn;
std::int32_t server_state = 2;  // what GetState answers
char const* forge_to = nullptr;  // a foreign peer's one target
dbus_uint32_t forged_serial = 1U << 30;

void Send(DBusConnection* conn, DBusMessage* m) {
  // libdbus keeps a serial already set.
  if (forge_to != nullptr) dbus_message_set_serial(m, forged_serial++);
  dbus_connection_send(conn, m, nullptr);
  dbus_connection_flush(conn);
  dbus_message_unref(m);
}

// StateChanged(state, error) of the server (no destination: a broadcast) or of the group, sent to `destination`.
void SendState(DBusConnection* conn, char const* path, char const* interface, std::int32_t state,
               char const* destination) {
  DBusMessage* signal = dbus_message_new_signal(path, interface, "StateChanged");
  if (forge_to != nullptr) destination = forge_to;
  if (destination != nullptr) dbus_message_set_destination(signal, destination);
  char const* error = "org.freedesktop.Avahi.Success";
  dbus_message_append_args(signal, DBUS_TYPE_INT32, &state, DBUS_TYPE_STRING, &error, DBUS_TYPE_INVALID);
  Send(conn, signal);
}

void SendServerState(DBusConnection* conn, std::int32_t state) {
  SendState(conn, "/", "org.freedesktop.Avahi.Server", state, nullptr);
}

void SendGroupState(DBusConnection* conn, std::string const& path, std::int32_t state, char const* destination) {
  SendState(conn, path.c_str(), "org.freedesktop.Avahi.EntryGroup", state, destination);
}

// "NAME #N+1" for "NAME #N", else "NAME #2".
std::string Alternative(std::string const& name) {
  auto const mark = name.rfind(" #");
  if (mark != std::string::npos && mark + 2 < name.size() &&
      name.find_first_not_of("0123456789", mark + 2) == std::string::npos) {
    return name.substr(0, mark) + " #" + std::to_string(std::stoi(name.substr(mark + 2)) + 1);
  }
  return name + " #2";
}

DBusMessage* Error(DBusMessage* call, char const* name, char const* text) {
  return dbus_message_new_error(call, name, text);
}

// The reply a real daemon would give; `type` is the one value's type, or 0 for none.
DBusMessage* Correct(DBusMessage* call, int type, char const* value) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  if (type == DBUS_TYPE_INT32) {
    dbus_message_append_args(reply, type, &server_state, DBUS_TYPE_INVALID);
  } else if (type != 0) {
    dbus_message_append_args(reply, type, &value, DBUS_TYPE_INVALID);
  }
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

// The value a correct reply to `member` carries, when it carries one the call decides.
std::string AnswerTo(std::string const& member, DBusMessage* call) {
  if (member == "GetHostName") return host_name;
  if (member == "GetHostNameFqdn") return host_fqdn;
  if (member == "EntryGroupNew") return kGroupPrefix + std::to_string(groups_made + 1);
  if (member == "GetAlternativeServiceName") {
    char const* name = "";
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    return Alternative(name);
  }
  return {};
}

// Keeps the living groups as a correct reply to `member` on `path` changes them.
void Track(std::string const& member, std::string const& path, std::string const& answer, DBusMessage* call) {
  if (member == "EntryGroupNew") {
    ++groups_made;
    latest_group = answer;
    latest_client = dbus_message_get_sender(call);
    groups[latest_group] = latest_client;
    most_groups = std::max(most_groups, groups.size());
  } else if (member == "Free") {
    groups.erase(path);
    freed_group = path;
  }
}

DBusHandlerResult Serve(DBusConnection* conn, DBusMessage* call, void* /*data*/) {
  if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  struct Method {
    char const* interface;
    char const* member;
    int type;
  };
  static Method const methods[] = {
      {"org.freedesktop.Avahi.Server", "GetState", DBUS_TYPE_INT32},
      {"org.freedesktop.Avahi.Server", "EntryGroupNew", DBUS_TYPE_OBJECT_PATH},
      {"org.freedesktop.Avahi.Server", "GetHostName", DBUS_TYPE_STRING},
      {"org.freedesktop.Avahi.Server", "GetHostNameFqdn", DBUS_TYPE_STRING},
      {"org.freedesktop.Avahi.Server", "GetAlternativeServiceName", DBUS_TYPE_STRING},
      {"org.freedesktop.Avahi.EntryGroup", "AddService", 0},
      {"org.freedesktop.Avahi.EntryGroup", "Commit", 0},
      {"org.freedesktop.Avahi.EntryGroup", "Reset", 0},
      {"org.freedesktop.Avahi.EntryGroup", "Free", 0},
  };
  for (Method const& m : methods) {
    if (!dbus_message_is_method_call(call, m.interface, m.member)) continue;
    int const nth = ++calls[m.member];
    auto fault = faults.find(m.member + ("@" + std::to_string(nth)));
    if (fault == faults.end()) fault = faults.find(m.member);
    std::string const member = m.member;
    std::string const path = dbus_message_get_path(call);
    bool const on_group = std::strcmp(m.interface, "org.freedesktop.Avahi.EntryGroup") == 0;
    std::string const answer = AnswerTo(member, call);
    char const* value = answer.c_str();
    if (on_group && !groups.contains(path)) {
      Send(conn, Error(call, "org.freedesktop.DBus.Error.UnknownObject", ("no group at " + path).c_str()));
      std::printf("refused %s\n", m.member);
      std::fflush(stdout);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (fault != faults.end() && fault->second == "hang") {
      // The test kills the bus now, while the caller waits for this reply.
      std::printf("reached %s\n", m.member);
      std::fflush(stdout);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    bool const correct = fault == faults.end() || fault->second == "collision-first";
    if (correct) Track(member, path, answer, call);
    // Like the daemon, report the committed group as established, ahead of the reply.
    if (member == "Commit" && correct) SendGroupState(conn, path, 2, groups[path].c_str());
    if (fault != faults.end() && fault->second == "collision-first") SendServerState(conn, 3);
    Send(conn, correct ? Correct(call, m.type, value) : Faulty(call, fault->second, m.type, value));
    // Tells the test which calls were answered, also on buses that a monitor can't log in to.
    std::printf("answered %s\n", m.member);
    std::fflush(stdout);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Rename(std::string const& name) {
  host_name = name;
  host_fqdn = name + ".local";
}

// The state that follows `prefix` in `line`, as in "server 3"; nothing when the line is not that.
std::optional<std::int32_t> StateAfter(std::string const& line, std::string const& prefix) {
  if (!line.starts_with(prefix) || line.size() == prefix.size()) return std::nullopt;
  char* end = nullptr;
  long const state = std::strtol(line.c_str() + prefix.size(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return static_cast<std::int32_t>(state);
}

// Carries out one command line from stdin; false for one it doesn't know.
bool Obey(DBusConnection* conn, std::string const& line) {
  if (auto state = StateAfter(line, "server "); state) {
    if (forge_to == nullptr) server_state = *state;
    SendServerState(conn, *state);
  } else if (auto group_state = StateAfter(line, "group "); group_state) {
    SendGroupState(conn, latest_group, *group_state, latest_client.c_str());
  } else if (auto freed_state = StateAfter(line, "freed-group "); freed_state) {
    SendGroupState(conn, freed_group, *freed_state, latest_client.c_str());
  } else if (line == "count") {
    std::printf("groups %zu max %zu\n", groups.size(), most_groups);
  } else if (line.starts_with("rename ")) {
    Rename(line.substr(7));
  } else if (line == "mark") {
  } else if (line == "release") {
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_release_name(conn, "org.freedesktop.Avahi", &err);
  } else if (line == "take") {
    DBusError err;
    dbus_error_init(&err);
    if (dbus_bus_request_name(conn, "org.freedesktop.Avahi", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      std::fprintf(stderr, "avahi_standin: could not take the name\n");
      std::_Exit(1);
    }
  } else {
    return false;
  }
  std::printf("did %s\n", line.c_str());
  std::fflush(stdout);
  return true;
}

// Serves the bus and obeys stdin until the bus goes; stdin's end only stops the commands.
void Loop(DBusConnection* conn) {
  int bus_fd = -1;
  dbus_connection_get_unix_fd(conn, &bus_fd);
  bool commands = true;
  std::string pending;
  while (dbus_connection_get_is_connected(conn)) {
    while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    pollfd fds[] = {{bus_fd, POLLIN, 0}, {commands ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) dbus_connection_read_write(conn, 0);
    if (fds[1].revents == 0) continue;
    char buf[256];
    ssize_t const n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      commands = false;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      if (!Obey(conn, pending.substr(0, end))) {
        std::fprintf(stderr, "avahi_standin: unknown command %s\n", pending.substr(0, end).c_str());
        std::_Exit(2);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: avahi_standin ADDRESS [--replace] [METHOD=FAULT]...\n");
    return 2;
  }
  Rename("standin");
  latest_group = freed_group = std::string(kGroupPrefix) + "1";
  unsigned flags = DBUS_NAME_FLAG_DO_NOT_QUEUE | DBUS_NAME_FLAG_ALLOW_REPLACEMENT;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--replace") == 0) {
      flags |= DBUS_NAME_FLAG_REPLACE_EXISTING;
      continue;
    }
    if (std::strncmp(argv[i], "--host-name=", 12) == 0) {
      Rename(argv[i] + 12);
      continue;
    }
    if (std::strncmp(argv[i], "--state=", 8) == 0) {
      server_state = static_cast<std::int32_t>(std::strtol(argv[i] + 8, nullptr, 10));
      continue;
    }
    if (std::strncmp(argv[i], "--forge-to=", 11) == 0) {
      forge_to = argv[i] + 11;
      continue;
    }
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
  if (forge_to == nullptr && dbus_bus_request_name(conn, "org.freedesktop.Avahi", flags, &err) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "avahi_standin: could not own the name\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Loop(conn);
  return 0;
}

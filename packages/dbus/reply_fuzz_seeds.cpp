// Writes the reply fuzzer's seed corpus: replies as the daemon marshals them, good and bad, one file each.
//
//   reply_fuzz_seeds DIRECTORY
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct UnrefMessage {
  void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, UnrefMessage>;

// The marshalled buffer comes from libdbus's own allocator, so it must go back through dbus_free.
struct FreeBytes {
  void operator()(char* bytes) const noexcept { dbus_free(bytes); }
};

// `value` is the address of the value: an int32_t const* for an int32, but a char const** for a
// string or path.
void Append(DBusMessage* m, int type, void const* value) {
  dbus_message_append_args(m, type, value, DBUS_TYPE_INVALID);
}

void Path(DBusMessage* m) {
  char const* p = "/Client1/EntryGroup1";
  Append(m, DBUS_TYPE_OBJECT_PATH, &p);
}

void Text(DBusMessage* m) {
  char const* s = "host";
  Append(m, DBUS_TYPE_STRING, &s);
}

void Int(DBusMessage* m) {
  std::int32_t const i = 7;
  Append(m, DBUS_TYPE_INT32, &i);
}

// Writes `m`, addressed as a reply from the daemon to us, to DIRECTORY/name; false if that failed.
bool Write(std::string const& dir, char const* name, DBusMessage* m) {
  // A wire message needs a nonzero serial, and no connection assigns one here. It is the reply's
  // own number, apart from the 7 it answers.
  dbus_message_set_serial(m, 9);
  dbus_message_set_sender(m, ":1.2");
  dbus_message_set_destination(m, ":1.1");
  char* raw = nullptr;
  int size = 0;
  if (!dbus_message_marshal(m, &raw, &size)) return false;
  // Owned at once, so the return on a failed fopen frees it too.
  std::unique_ptr<char, FreeBytes> const bytes{raw};
  std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  bool const written = std::fwrite(bytes.get(), 1, static_cast<std::size_t>(size), f) == static_cast<std::size_t>(size);
  // fclose comes first so that the file is closed even after a short write; it can also fail
  // itself, when flushing buffered bytes.
  return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    static_cast<void>(std::fputs("usage: reply_fuzz_seeds DIRECTORY\n", stderr));
    return 2;
  }
  std::string const dir = argv[1];
  // Never sent: it exists only because libdbus builds replies and errors from the call they
  // answer.
  Message const call{
      dbus_message_new_method_call("org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server", "EntryGroupNew")};
  dbus_message_set_serial(call.get(), 7);

  // Return-path, return-string and return-int each satisfy one of the single-value checks; the
  // other returns miss by having no value or two. The error seeds vary what the error text is
  // drawn from.
  struct Seed {
    char const* name;
    char const* error;  // nullptr: a method return
    void (*fill)(DBusMessage*);
  } const seeds[] = {
      {"return-path", nullptr, Path},
      {"return-string", nullptr, Text},
      {"return-int", nullptr, Int},
      {"return-empty", nullptr, [](DBusMessage*) {}},
      {"return-path-string", nullptr,
       [](DBusMessage* m) {
         Path(m);
         Text(m);
       }},
      {"return-string-string", nullptr,
       [](DBusMessage* m) {
         // Both values have the right type, so only the count is wrong.
         Text(m);
         Text(m);
       }},
      {"error-text", "org.freedesktop.Avahi.CollisionError",
       [](DBusMessage* m) {
         char const* s = "Local name collision";
         Append(m, DBUS_TYPE_STRING, &s);
       }},
      {"error-bare", "org.freedesktop.DBus.Error.Failed", [](DBusMessage*) {}},
      {"error-int", "org.example.Refused", Int},
      {"error-int-string", "org.example.Refused",
       [](DBusMessage* m) {
         // Puts the string behind an int32, where it is not the first value.
         Int(m);
         Text(m);
       }},
  };
  for (Seed const& s : seeds) {
    // With a null message the error starts without a body, which keeps error-bare empty and lets
    // Int come first in error-int-string.
    Message const reply{s.error != nullptr ? dbus_message_new_error(call.get(), s.error, nullptr)
                                           : dbus_message_new_method_return(call.get())};
    if (!reply) return 1;
    s.fill(reply.get());
    // The first failure ends the run with status 1; seeds written before it stay in the directory.
    if (!Write(dir, s.name, reply.get())) {
      static_cast<void>(std::fprintf(stderr, "reply_fuzz_seeds: cannot write %s/%s\n", dir.c_str(), s.name));
      return 1;
    }
  }
  return 0;
}

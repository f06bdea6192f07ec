/*
 * Checks ErrorText and OnlyValue against replies built in memory, so no bus or connection is
 * needed. Each test walks a table: a fresh reply is made to one shared Request, the case's fill
 * callback appends the body, and the reader's result is compared with the expected text. Results
 * point into the reply, so they are compared while it is still alive.
 */
#include "dbus/call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

dbus::Message Request() {
  dbus::Message call{dbus_message_new_method_call("org.example.Peer", "/", "org.example.Iface", "Do")};
  // A reply copies this as its reply serial, and libdbus refuses zero there. The call is never
  // sent, so no connection would number it.
  dbus_message_set_serial(call.get(), 7);
  return call;
}

void AppendString(DBusMessage* m, char const* value) {
  // For string types libdbus wants the address of the pointer, not the pointer itself;
  // DBUS_TYPE_INVALID ends the argument list.
  dbus_message_append_args(m, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID);
}

void AppendInt(DBusMessage* m, std::int32_t value) {
  dbus_message_append_args(m, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
}

TEST(ErrorText, FirstStringValueElseErrorName) {
  struct Case {
    char const* name;
    char const* error;
    void (*fill)(DBusMessage*);
    std::string text;
  } const cases[] = {
      {"string body", "org.example.Refused", [](DBusMessage* m) { AppendString(m, "the daemon's words"); },
       "the daemon's words"},
      {"no body", "org.example.Refused", [](DBusMessage*) {}, "org.example.Refused"},
      // libdbus would put "Unknown error" here of its own.
      {"well-known name, no body", "org.freedesktop.DBus.Error.Failed", [](DBusMessage*) {},
       "org.freedesktop.DBus.Error.Failed"},
      {"int32 body", "org.example.Refused", [](DBusMessage* m) { AppendInt(m, 42); }, "org.example.Refused"},
      {"string after int32", "org.example.Refused",
       [](DBusMessage* m) {
         // The string comes second here, so a reader that searched past the first value would
         // wrongly return "late".
         AppendInt(m, 1);
         AppendString(m, "late");
       },
       "org.example.Refused"},
      {"empty string body", "org.example.Refused", [](DBusMessage* m) { AppendString(m, ""); }, ""},
  };
  dbus::Message const call = Request();
  for (Case const& c : cases) {
    // The null message leaves the body empty, so fill alone decides what the first value is.
    dbus::Message const reply{dbus_message_new_error(call.get(), c.error, nullptr)};
    c.fill(reply.get());
    // Wrapped in a string so that contents are compared, not addresses.
    EXPECT_EQ(std::string{dbus::ErrorText(reply.get())}, c.text) << c.name;
  }
}

TEST(OnlyValue, ExactlyOneValueOfExactlyTheType) {
  struct Case {
    char const* name;
    void (*fill)(DBusMessage*);
    int type;
    std::optional<std::string> value;  // nullopt: must fail
  } const cases[] = {
      {"path",
       [](DBusMessage* m) {
         char const* p = "/Client1/EntryGroup1";
         dbus_message_append_args(m, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
       },
       DBUS_TYPE_OBJECT_PATH, "/Client1/EntryGroup1"},
      {"string", [](DBusMessage* m) { AppendString(m, "host"); }, DBUS_TYPE_STRING, "host"},
      {"string where a path is due", [](DBusMessage* m) { AppendString(m, "/Client1/EntryGroup1"); },
       DBUS_TYPE_OBJECT_PATH, std::nullopt},
      {"path where a string is due",
       [](DBusMessage* m) {
         char const* p = "/host";
         dbus_message_append_args(m, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
       },
       DBUS_TYPE_STRING, std::nullopt},
      {"int32", [](DBusMessage* m) { AppendInt(m, 3); }, DBUS_TYPE_STRING, std::nullopt},
      {"no value", [](DBusMessage*) {}, DBUS_TYPE_STRING, std::nullopt},
      {"one too many",
       [](DBusMessage* m) {
         AppendString(m, "host");
         AppendString(m, "extra");
       },
       DBUS_TYPE_STRING, std::nullopt},
  };
  dbus::Message const call = Request();
  for (Case const& c : cases) {
    dbus::Message const reply{dbus_message_new_method_return(call.get())};
    c.fill(reply.get());
    auto const got = dbus::OnlyValue(reply.get(), c.type);
    if (c.value) {
      // ASSERT leaves the test on failure, so the next line never dereferences a missing value.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(std::string{*got}, *c.value) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // D-Bus type codes are ASCII characters, so DBUS_TYPE_STRING must show up as expected "s"
      // and DBUS_TYPE_OBJECT_PATH as expected "o".
      EXPECT_NE(std::string{got.error().text()}.find("expected \"" + std::string(1, static_cast<char>(c.type)) + "\""),
                std::string::npos)
          << c.name << ": " << got.error().text();
    }
  }
}

}  // namespace

// Feeds arbitrary bytes, as a wire message, through the reply checks the publisher applies to what the
// daemon sends back: the error text, and "exactly one value" of each type the publisher expects.
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>

#include "dbus/call.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  // libdbus takes an int length; anything longer than the largest message is never a message.
  if (size > DBUS_MAXIMUM_MESSAGE_LENGTH) return -1;
  DBusError err;
  dbus_error_init(&err);
  dbus::Message const reply{dbus_message_demarshal(reinterpret_cast<char const*>(data), static_cast<int>(size), &err)};
  dbus_error_free(&err);
  if (!reply) return -1;  // not kept in the corpus: libdbus refused it before our checks ran
  if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
    [[maybe_unused]] char const* const text = dbus::ErrorText(reply.get());
  }
  for (int const type : {DBUS_TYPE_OBJECT_PATH, DBUS_TYPE_STRING}) {
    [[maybe_unused]] auto const value = dbus::OnlyValue(reply.get(), type);
  }
  [[maybe_unused]] auto const state = dbus::OnlyInt32(reply.get());
  return 0;
}

#pragma once

#include <dbus/dbus.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <string_view>
#include <utility>

namespace dbus {

// Memory from malloc, strdup or vasprintf goes back with free.
struct Free {
  void operator()(char* p) const noexcept { std::free(p); }
};
// An owned, NUL-terminated text; null when it could not be allocated.
using Text = std::unique_ptr<char, Free>;

// A copy of `text` that owns its bytes; null when out of memory.
inline Text Copy(char const* text) noexcept { return Text{strdup(text)}; }

// The text for a connection that was found closed.
inline constexpr char kDisconnected[] = "disconnected from the system bus";
// The text for a message libdbus could not allocate or fill.
inline constexpr char kOutOfMemory[] = "out of memory";

// Why a bus step failed, as text fit for the fatal log.
class Error {
 public:
  // A text that lives as long as the program: a literal or a constant array like kDisconnected.
  template <std::size_t N>
  explicit Error(char const (&literal)[N]) noexcept : text_(literal) {}
  // A text built at run time; a null one (its allocation failed) reads as kOutOfMemory.
  explicit Error(Text built) noexcept : owned_(std::move(built)), text_(owned_ ? owned_.get() : kOutOfMemory) {}

  // A text that lives as long as the program, known only by its pointer (one of several constants).
  static Error Lasting(char const* text) noexcept {
    Error err{""};
    err.text_ = text;
    return err;
  }

  // The text, never null; it lives as long as this Error (moving keeps it where it is).
  [[nodiscard]] char const* text() const noexcept { return text_; }

  // Whether this is the lasting text `constant` itself, such as kOutOfMemory: not merely a text that reads the same.
  [[nodiscard]] bool Is(char const* constant) const noexcept { return text_ == constant; }

 private:
  Text owned_;
  char const* text_;
};

// The description of errno value `errnum`, as strerror gives it in the C locale, but safe from any thread.
inline char const* ErrnoText(int errnum) noexcept {
  char const* text = strerrordesc_np(errnum);
  return text != nullptr ? text : "Unknown error";
}

// An Error whose text is `parts` joined, whole however long; out of memory when it cannot be built.
inline Error Joined(std::initializer_list<std::string_view> parts) noexcept {
  std::size_t const size = std::accumulate(parts.begin(), parts.end(), std::size_t{1},  // 1: the NUL
                                          [](std::size_t n, std::string_view part) { return n + part.size(); });
  Text text{static_cast<char*>(std::malloc(size))};
  if (text) {
    char* end = text.get();
    // cppcheck-suppress useStlAlgorithm ; each part lands where the last ended, which no algorithm says as plainly
    for (std::string_view const part : parts) end = std::ranges::copy(part, end).out;
    *end = '\0';
  }
  return Error{std::move(text)};
}

// A connection from dbus_connection_open_private: libdbus insists it is closed before its last unref.
struct CloseAndUnrefConnection {
  void operator()(DBusConnection* conn) const noexcept {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
  }
};
using Connection = std::unique_ptr<DBusConnection, CloseAndUnrefConnection>;

// A second reference to a connection someone else opened: dropping it never closes.
struct UnrefConnection {
  void operator()(DBusConnection* conn) const noexcept { dbus_connection_unref(conn); }
};
using ConnectionRef = std::unique_ptr<DBusConnection, UnrefConnection>;

// Takes a new reference to `conn`; the caller's own reference stays as it was.
inline ConnectionRef Reference(DBusConnection* conn) { return ConnectionRef{dbus_connection_ref(conn)}; }

struct UnrefMessage {
  void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
// Adopts the one reference that a dbus_message_new_* or steal call hands over.
using Message = std::unique_ptr<DBusMessage, UnrefMessage>;

struct UnrefPendingCall {
  void operator()(DBusPendingCall* pending) const noexcept { dbus_pending_call_unref(pending); }
};
// Adopts the reference that dbus_connection_send_with_reply hands over.
using PendingCall = std::unique_ptr<DBusPendingCall, UnrefPendingCall>;

}  // namespace dbus

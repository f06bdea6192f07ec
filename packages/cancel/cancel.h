#pragma once

#include <cstddef>
#include <memory>

namespace cancel {

// A file descriptor as a unique_ptr's pointer: -1 is its null.
struct Fd {
  int fd = -1;
  Fd() = default;
  // cppcheck-suppress noExplicitConstructor ; implicit: unique_ptr makes its null from nullptr
  Fd(std::nullptr_t) {}
  explicit Fd(int value) : fd(value) {}
  explicit operator bool() const { return fd >= 0; }
  friend bool operator==(Fd, Fd) = default;
};

// Closes the eventfd behind a source.
struct CloseFd {
  using pointer = Fd;
  void operator()(Fd handle) const noexcept;
};

// Owns one stop signal: an eventfd that turns readable, for good, once cancelled.
using Source = std::unique_ptr<Fd, CloseFd>;

// What a waiter holds: the source's eventfd, borrowed. Valid while its source lives; copy it freely.
struct Context {
  int fd;
};

// A new, not yet cancelled source; null, with errno set, when no eventfd can be made.
Source New() noexcept;

// The context that waits on `source`.
Context View(Source const& source) noexcept;

// Triggers the stop signal. Safe from any thread and from a signal handler; later triggers change nothing.
void Cancel(Context ctx) noexcept;

// Whether the stop signal was triggered; never blocks and never consumes it.
bool Cancelled(Context ctx) noexcept;

}  // namespace cancel

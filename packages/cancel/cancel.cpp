#include "cancel/cancel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace cancel {

void CloseFd::operator()(Fd handle) const noexcept { close(handle.fd); }

Source New() noexcept {
  // Non-blocking, so a trigger never waits: the counter only has to leave zero, and nobody reads it.
  return Source{Fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}};
}

Context View(Source const& source) noexcept { return Context{source.get().fd}; }

void Cancel(Context ctx) noexcept {
  // Only write(2) and errno, which signal handlers may use; errno is put back for the code it interrupted.
  int const saved = errno;
  std::uint64_t const one = 1;
  // EAGAIN means the counter is full, and so already non-zero: cancelled either way.
  while (write(ctx.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  errno = saved;
}

bool Cancelled(Context ctx) noexcept {
  pollfd fd{ctx.fd, POLLIN, 0};
  while (poll(&fd, 1, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return (fd.revents & POLLIN) != 0;
}

}  // namespace cancel

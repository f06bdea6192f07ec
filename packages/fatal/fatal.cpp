#include "fatal/fatal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace fatal {

void WriteLine(int fd, std::tm const& local, std::span<std::string_view const> parts) noexcept {
  char stamp[32];  // room for "YYYY/MM/DD HH:MM:SS " and a wider year
  std::size_t const stamped = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  iovec pieces[kMaxParts + 2];
  std::size_t count = 0;
  pieces[count++] = {stamp, stamped};
  bool ends_in_newline = false;
  for (std::string_view const part : parts.first(parts.size() < kMaxParts ? parts.size() : kMaxParts)) {
    if (part.empty()) continue;
    pieces[count++] = {const_cast<char*>(part.data()), part.size()};
    ends_in_newline = part.back() == '\n';
  }
  if (!ends_in_newline) {
    static char newline[] = "\n";  // writev takes non-const pointers, though it only reads
    pieces[count++] = {newline, 1};
  }

  // One write keeps the line whole when several processes share stderr; the loop only
  // finishes what a signal or a full pipe interrupted.
  iovec* next = pieces;
  while (count > 0) {
    ssize_t n = writev(fd, next, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    while (count > 0 && static_cast<std::size_t>(n) >= next->iov_len) {
      n -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + n;
      next->iov_len -= static_cast<std::size_t>(n);
    }
  }
}

void LogParts(std::span<std::string_view const> parts) noexcept {
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  // Should the local time be out of reach, the zeroed fields still make a line of the same shape.
  static_cast<void>(localtime_r(&now, &local));
  WriteLine(STDERR_FILENO, local, parts);
  _exit(1);
}

}  // namespace fatal

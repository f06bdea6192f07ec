#include "fatal/fatal.h"

#include <unistd.h>

#include <cerrno>

namespace fatal {

std::string Line(std::tm const& local, std::string_view message) {
  char stamp[32];  // room for "YYYY/MM/DD HH:MM:SS " and a wider year
  std::size_t const n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

void Log(std::string_view message) noexcept {
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string const line = Line(local, message);

  // One write keeps the line whole when several processes share stderr; the loop only
  // finishes what a signal or a full pipe interrupted.
  char const* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t const n = write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  _exit(1);
}

}  // namespace fatal

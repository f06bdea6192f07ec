#pragma once

#include <ctime>
#include <span>
#include <string_view>

namespace fatal {

// The most parts one line can have.
inline constexpr std::size_t kMaxParts = 8;

// Writes to `fd` the line of `parts` (at most kMaxParts) in one writev: local "YYYY/MM/DD HH:MM:SS ",
// the parts, and a newline unless they end in one. Needs no memory, so it works when none is left.
void WriteLine(int fd, std::tm const& local, std::span<std::string_view const> parts) noexcept;

// Writes the line of `parts` at the current time to stderr and ends the process with status 1 at once,
// running no atexit handlers and no destructors.
[[noreturn]] void LogParts(std::span<std::string_view const> parts) noexcept;

// LogParts of the message that `parts` (texts or string views) make when joined.
template <typename... Parts>
[[noreturn]] void Log(Parts const&... parts) noexcept {
  static_assert(sizeof...(Parts) >= 1 && sizeof...(Parts) <= kMaxParts);
  std::string_view const joined[] = {std::string_view{parts}...};
  LogParts(joined);
}

}  // namespace fatal

#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace fatal {

// The logged line: local "YYYY/MM/DD HH:MM:SS ", the message, and a newline unless it ends in one.
std::string Line(std::tm const& local, std::string_view message);

// Writes Line(now, message) to stderr in one write and ends the process with status 1 at once,
// running no atexit handlers and no destructors.
[[noreturn]] void Log(std::string_view message) noexcept;

}  // namespace fatal

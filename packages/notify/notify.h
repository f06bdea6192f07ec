#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "cancel/cancel.h"

// The service manager's notification socket: datagrams of newline-separated VAR=value lines, sent to the
// socket that NOTIFY_SOCKET names. Nothing here ever writes output, and only a socket this host can't make fails.
namespace notify {

// Closes a datagram socket.
struct CloseSocket {
  using pointer = cancel::Fd;
  void operator()(cancel::Fd handle) const noexcept;
};

// Where notifications go: an owned datagram socket and the address of the service manager's socket.
// Null (no fd) when there is nowhere to send; sending to it then does nothing.
struct Socket {
  std::unique_ptr<cancel::Fd, CloseSocket> fd;
  sockaddr_un address{};
  socklen_t length = 0;  // of `address`, as sendmsg takes it: abstract names carry no NUL
  explicit operator bool() const noexcept { return static_cast<bool>(fd); }
};

// The socket NOTIFY_SOCKET names: an absolute path, or an abstract name written with a leading '@'.
// Null when the variable is unset or empty, or names anything else or more than an address holds. Fails with errno
// when the socket can't be made for want of descriptors or memory (EMFILE, ENFILE, ENOMEM, ENOBUFS), this host's
// failure; null for any other reason a socket can't be made. Reads the environment once, and touches nothing at the
// other end.
std::expected<Socket, int> Open() noexcept;

// The most parts one datagram can be sent from.
inline constexpr std::size_t kMaxParts = 4;

// Sends the datagram that `parts` (at most kMaxParts, else nothing) make when joined, without waiting and
// without SIGPIPE. Any failure (a null socket, nobody bound, the wrong kind of socket, a full queue) is
// ignored: it costs at most one system call, and errno is left as it was.
void Send(Socket const& socket, std::initializer_list<std::string_view> parts) noexcept;

// Sends `message` as one datagram, as the parts form does.
inline void Send(Socket const& socket, std::string_view message) noexcept { Send(socket, {message}); }

// Room for a status line: far more than a DNS-SD instance name (63 bytes) and a host name (255) need,
// and within the 4096 bytes the service manager reads of one datagram.
inline constexpr std::size_t kMaxStatus = 1024;

// A status line built on the stack, so that no allocator and no C++ runtime is needed.
struct Status {
  char bytes[kMaxStatus];
  std::size_t size = 0;
  [[nodiscard]] std::string_view view() const noexcept { return {bytes, size}; }
};

// "STATUS=<state> <name> on <host> port <port>": one line, as `systemctl status` shows it. Control
// characters become spaces, so that no text can end the line or the datagram early; a line longer than
// kMaxStatus is cut at a character boundary.
Status StatusLine(std::string_view state, std::string_view name, std::string_view host,
                  std::uint16_t port) noexcept;

}  // namespace notify

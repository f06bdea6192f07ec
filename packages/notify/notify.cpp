#include "notify/notify.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace notify {

void CloseSocket::operator()(cancel::Fd handle) const noexcept { close(handle.fd); }

std::expected<Socket, int> Open() noexcept {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start, before any thread could set the environment
  char const* const name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return {};
  std::size_t const size = std::strlen(name);
  Socket socket;
  // As the service manager's own client reads it: a path keeps its NUL, within sun_path; an abstract name
  // is a NUL and then the name's bytes, with nothing after them counted.
  if (size < 2 || size >= sizeof socket.address.sun_path || (name[0] != '/' && name[0] != '@')) return {};
  socket.address.sun_family = AF_UNIX;
  std::memcpy(socket.address.sun_path, name, size);
  socklen_t length = offsetof(sockaddr_un, sun_path) + size;
  if (name[0] == '@') {
    socket.address.sun_path[0] = '\0';
  } else {
    ++length;  // the NUL, already there from the zeroed address
  }
  socket.length = length;
  socket.fd.reset(cancel::Fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)});
  if (!socket && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)) {
    return std::unexpected(errno);
  }
  return socket;
}

void Send(Socket const& socket, std::initializer_list<std::string_view> parts) noexcept {
  // More parts than the contract allows would make a datagram that says something else: send none.
  if (!socket || parts.size() > kMaxParts) return;
  iovec pieces[kMaxParts];
  std::size_t count = 0;
  for (std::string_view const part : parts) {
    // sendmsg takes non-const pointers, though it only reads.
    pieces[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  msghdr message{};
  // The address is only read, too.
  message.msg_name = const_cast<sockaddr_un*>(&socket.address);
  message.msg_namelen = socket.length;
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  // A datagram goes whole or not at all; errno is put back, as nobody is to learn of a failure.
  int const saved = errno;
  while (sendmsg(socket.fd.get().fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  errno = saved;
}

namespace {

// Appends to a fixed buffer, cutting what does not fit.
struct Writer {
  Status& out;

  void Raw(std::string_view text) noexcept {
    std::size_t const room = kMaxStatus - out.size;
    std::size_t const n = text.size() < room ? text.size() : room;
    std::memcpy(out.bytes + out.size, text.data(), n);
    out.size += n;
  }

  // A text from elsewhere: no byte of it may end the line or the datagram.
  void Clean(std::string_view text) noexcept {
    std::size_t const start = out.size;
    Raw(text);
    for (std::size_t i = start; i < out.size; ++i) {
      auto const byte = static_cast<unsigned char>(out.bytes[i]);
      if (byte < 0x20 || byte == 0x7f) out.bytes[i] = ' ';
    }
  }

  void Number(std::uint16_t value) noexcept {
    char digits[5];
    std::size_t n = 0;
    do {
      digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    Raw({digits + sizeof digits - n, n});
  }

  // A cut line ends on a whole UTF-8 sequence: the service manager drops a status that is not valid UTF-8.
  void EndWhole() noexcept {
    if (out.size < kMaxStatus) return;
    std::size_t lead = out.size;
    while (lead > 0 && (static_cast<unsigned char>(out.bytes[lead - 1]) & 0xc0) == 0x80) --lead;
    if (lead == 0) return;
    auto const first = static_cast<unsigned char>(out.bytes[lead - 1]);
    std::size_t const want = first < 0x80 ? 1 : first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : 2;
    if (out.size - (lead - 1) < want) out.size = lead - 1;
  }
};

}  // namespace

Status StatusLine(std::string_view state, std::string_view name, std::string_view host,
                  std::uint16_t port) noexcept {
  Status status{};
  Writer line{status};
  line.Raw("STATUS=");
  line.Clean(state);
  line.Raw(" ");
  line.Clean(name);
  line.Raw(" on ");
  line.Clean(host);
  line.Raw(" port ");
  line.Number(port);
  line.EndWhole();
  return status;
}

}  // namespace notify

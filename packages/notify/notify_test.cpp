#include "notify/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// NOTIFY_SOCKET as `value`, or unset for nullopt, for one scope.
class Env {
 public:
  explicit Env(std::optional<std::string> const& value) {
    // NOLINTBEGIN(concurrency-mt-unsafe): the tests run on one thread
    if (value) {
      setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
  }
  ~Env() { unsetenv("NOTIFY_SOCKET"); }
  // NOLINTEND(concurrency-mt-unsafe)
  Env(Env const&) = delete;
  Env& operator=(Env const&) = delete;
};

// A directory of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/mdnsserver-notify-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  [[nodiscard]] std::string const& path() const { return path_; }

 private:
  std::string path_;
};

// An owned socket of the test's.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The address NOTIFY_SOCKET `name` means: a path, or an abstract name for a leading '@'.
std::pair<sockaddr_un, socklen_t> Address(std::string const& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++length;
  }
  return {address, length};
}

// A socket of `type` bound to `name`; -1 on failure.
int Bound(std::string const& name, int type) {
  int const fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  auto const [address, length] = Address(name);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr const*>(&address), length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Every datagram waiting on `fd`, in order, without waiting for more.
std::vector<std::string> Received(int fd) {
  std::vector<std::string> got;
  char buffer[8192];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
    got.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A path of exactly `size` bytes inside `dir`.
std::string PathOfSize(std::string const& dir, std::size_t size) {
  return dir + "/" + std::string(size - dir.size() - 1, 's');
}

// The most bytes NOTIFY_SOCKET can have: one less than sun_path, as the manager's own client allows.
constexpr std::size_t kLongest = sizeof(sockaddr_un::sun_path) - 1;

TEST(NotifyOpen, ABoundSocketReceivesExactlyTheDatagramsSent) {
  TempDir const dir;
  ASSERT_FALSE(dir.path().empty());
  std::string const abstract = "@mdnsserver-notify-test-" + std::to_string(getpid());
  struct Case {
    char const* what;
    std::string name;
  } const cases[] = {
      {"path", dir.path() + "/notify"},
      {"longest path", PathOfSize(dir.path(), kLongest)},
      {"abstract name", abstract},
      {"longest abstract name", abstract + std::string(kLongest - abstract.size(), 'a')},
      {"abstract name that looks like a path", "@/run/mdnsserver-test-" + std::to_string(getpid())},
  };
  for (Case const& c : cases) {
    ASSERT_LE(c.name.size(), kLongest) << c.what;
    Fd const receiver{Bound(c.name, SOCK_DGRAM)};
    ASSERT_GE(receiver.get(), 0) << c.what << ": " << strerrordesc_np(errno);
    Env const env{c.name};
    auto const opened = notify::Open();
    ASSERT_TRUE(opened) << c.what;
    notify::Socket const& socket = *opened;
    ASSERT_TRUE(socket) << c.what;

    int const fd = socket.fd.get().fd;
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.what << ": passed on to what it runs";
    int type = 0;
    socklen_t size = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size), 0);
    EXPECT_EQ(type, SOCK_DGRAM) << c.what;

    notify::Send(socket, "READY=1");
    notify::Send(socket, {"READY=1\n", "STATUS=", "Publishing x on x.local port 1234"});
    notify::Send(socket, notify::StatusLine("Established", "x", "x.local", 1234).view());
    EXPECT_EQ(Received(receiver.get()), (std::vector<std::string>{
                                            "READY=1",
                                            "READY=1\nSTATUS=Publishing x on x.local port 1234",
                                            "STATUS=Established x on x.local port 1234",
                                        }))
        << c.what;
  }
}

TEST(NotifyOpen, TooManyPartsSendNothing) {
  std::string const name = "@mdnsserver-notify-parts-" + std::to_string(getpid());
  Fd const receiver{Bound(name, SOCK_DGRAM)};
  ASSERT_GE(receiver.get(), 0);
  Env const env{name};
  auto const socket = notify::Open();
  ASSERT_TRUE(socket);
  notify::Send(*socket, {"A=1\n", "B=2\n", "C=3\n", "D=4\n", "E=5"});
  notify::Send(*socket, {"A=1\n", "B=2\n", "C=3\n", "D=4"});
  EXPECT_EQ(Received(receiver.get()), std::vector<std::string>{"A=1\nB=2\nC=3\nD=4"});
}

// The notification socket of every way it can be wrong; what Open makes of it.
struct Bad {
  char const* what;
  std::optional<std::string> value;
  bool opens;  // whether the address is well formed, so Open makes a socket that then gets nowhere
};

// Opens and sends in a child whose stdout and stderr are one pipe, under an alarm that kills it if a send
// blocks. Returns its wait status, what it wrote, and how long it took.
struct Outcome {
  int status;
  std::string output;
  std::chrono::steady_clock::duration took;
};
Outcome OpenAndSendInChild(std::optional<std::string> const& value, int sends) {
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe failed", {}};
  // What the test's own stdio holds must not reach the child's pipe as if the child had written it.
  static_cast<void>(std::fflush(nullptr));
  auto const started = std::chrono::steady_clock::now();
  pid_t const pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    alarm(10);
    Env const env{value};
    auto const socket = notify::Open();
    if (!socket) _exit(3);
    for (int i = 0; i < sends; ++i) {
      errno = EDOM;  // a value no send could leave by itself
      notify::Send(*socket, {"READY=1\n", "STATUS=Publishing x on x.local port 1234"});
      if (errno != EDOM) _exit(2);
    }
    _exit(0);
  }
  close(out[1]);
  std::string output;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, output, std::chrono::steady_clock::now() - started};
}

// Fills the receive queue of the datagram socket at `name`, from fresh senders until even a fresh one is
// refused at once, so that no sender's own buffer is what stops it. Returns how many datagrams it queued.
std::size_t Fill(std::string const& name) {
  auto const [address, length] = Address(name);
  std::size_t queued = 0;
  for (bool sent_any = true; sent_any;) {
    sent_any = false;
    Fd const filler{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
    while (sendto(filler.get(), "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr const*>(&address), length) == 1) {
      ++queued;
      sent_any = true;
    }
    if (errno != EAGAIN) return 0;
  }
  return queued;
}

TEST(NotifySend, EveryBadSocketCostsNothing) {
  TempDir const dir;
  ASSERT_FALSE(dir.path().empty());
  // A socket file whose socket is gone, as the manager's after it closed: connections are refused.
  std::string const closed = dir.path() + "/closed";
  ASSERT_GE(Fd{Bound(closed, SOCK_DGRAM)}.get(), 0);
  std::string const stream = dir.path() + "/stream";
  Fd const stream_socket{Bound(stream, SOCK_STREAM)};
  ASSERT_GE(stream_socket.get(), 0);
  ASSERT_EQ(listen(stream_socket.get(), 1), 0);
  // A receiver that reads nothing, its queue full.
  std::string const full = dir.path() + "/full";
  Fd const receiver{Bound(full, SOCK_DGRAM)};
  ASSERT_GE(receiver.get(), 0);
  std::size_t const queued = Fill(full);
  ASSERT_GT(queued, 0U);
  std::string const good = dir.path() + "/good";
  Fd const good_receiver{Bound(good, SOCK_DGRAM)};
  ASSERT_GE(good_receiver.get(), 0);

  Bad const cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"relative path", "run/systemd/notify", false},
      {"a bare slash", "/", false},
      {"a bare at sign", "@", false},
      {"path one byte too long", PathOfSize(dir.path(), kLongest + 1), false},
      {"abstract name one byte too long", "@" + std::string(kLongest, 'a'), false},
      {"far too long", "/" + std::string(5000, 'a'), false},
      {"another address family's form", "vsock:2:1234", false},
      {"garbage", "\x01\xff garbage", false},
      {"absent path", dir.path() + "/absent", true},
      {"path in an absent directory", dir.path() + "/absent/notify", true},
      {"socket file with nothing bound", closed, true},
      {"stream socket", stream, true},
      {"directory", dir.path(), true},
      {"abstract name nobody holds", "@mdnsserver-notify-nobody-" + std::to_string(getpid()), true},
      {"receiver with a full queue", full, true},
  };
  for (Bad const& c : cases) {
    {
      Env const env{c.value};
      auto const opened = notify::Open();
      ASSERT_TRUE(opened) << c.what;
      EXPECT_EQ(static_cast<bool>(*opened), c.opens) << c.what;
    }
    // The same sends to a receiver that takes them, just before: a loaded machine or valgrind slows both alike.
    auto const baseline = OpenAndSendInChild(good, 100).took;
    static_cast<void>(Received(good_receiver.get()));
    Outcome const outcome = OpenAndSendInChild(c.value, 100);
    EXPECT_TRUE(WIFEXITED(outcome.status)) << c.what << ": ended by signal "
                                           << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0)
                                           << " (SIGALRM: a send blocked)";
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << c.what << ": errno changed, or no socket could be made";
    EXPECT_EQ(outcome.output, "") << c.what;
    EXPECT_LT(outcome.took, std::chrono::seconds(1) + 4 * baseline) << c.what;
  }
  // The full receiver got nothing more: exactly what the test queued is waiting there.
  EXPECT_EQ(Received(receiver.get()).size(), queued);
}

TEST(NotifyOpen, NoDescriptorLeftFailsOnlyWhereASocketIsAsked) {
  std::string const name = "@mdnsserver-notify-nofile-" + std::to_string(getpid());
  struct Case {
    char const* what;
    std::optional<std::string> value;
    int status;  // the child's: 0 opened, 1 nothing asked, 2 failed with EMFILE, 3 anything else
  } const cases[] = {
      {"a socket asked for", name, 2},
      {"none asked for", std::nullopt, 1},
      {"an address that names nothing usable", "relative/path", 1},
  };
  for (Case const& c : cases) {
    static_cast<void>(std::fflush(nullptr));
    pid_t const pid = fork();
    if (pid == 0) {
      Env const env{c.value};
      // Every descriptor a low limit allows is taken. Only the soft limit moves: valgrind refuses a new hard one.
      rlimit limit{};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(4);
      limit.rlim_cur = 32;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(4);
      while (dup(STDIN_FILENO) >= 0) {
      }
      auto const opened = notify::Open();
      if (!opened) _exit(opened.error() == EMFILE ? 2 : 3);
      _exit(*opened ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
  }
}

TEST(NotifyStatus, OneLineNamingTheRecord) {
  constexpr std::size_t kMax = notify::kMaxStatus;
  std::string const lead = "STATUS=Publishing ";
  std::string const euro = "\xe2\x82\xac";  // three bytes
  // The cut falls inside the last character, or just after a whole one.
  std::string const straddling = std::string(kMax - lead.size() - 1, 'n') + euro + euro;
  std::string const fitting = std::string(kMax - lead.size() - euro.size(), 'n') + euro + "tail";
  std::string const long_name(2000, 'n');
  struct Case {
    char const* what;
    std::string_view state, name, host;
    std::uint16_t port;
    std::string line;
  } const cases[] = {
      {"plain", "Publishing", "twin", "twin.local", 1234, "STATUS=Publishing twin on twin.local port 1234"},
      {"other state", "Established", "twin-2", "twin-2.local", 1234,
       "STATUS=Established twin-2 on twin-2.local port 1234"},
      {"lowest port", "Publishing", "a", "a.local", 0, "STATUS=Publishing a on a.local port 0"},
      {"highest port", "Publishing", "a", "a.local", 65535, "STATUS=Publishing a on a.local port 65535"},
      {"UTF-8 kept", "Publishing", "K\xc3\xbc" "che", "k.local", 7,
       "STATUS=Publishing K\xc3\xbc" "che on k.local port 7"},
      {"line ends and controls become spaces", "Publishing\r", "a\nREADY=1", std::string_view{"h\0x\t\x7f.local", 11},
       80, "STATUS=Publishing  a READY=1 on h x  .local port 80"},
      {"empty parts", "", "", "", 1, "STATUS=  on  port 1"},
      {"too long: cut", "Publishing", long_name, "h.local", 1, lead + std::string(kMax - lead.size(), 'n')},
      {"cut inside a character: the character goes", "Publishing", straddling, "h.local", 1,
       lead + std::string(kMax - lead.size() - 1, 'n')},
      {"cut after a whole character: it stays", "Publishing", fitting, "h.local", 1, (lead + fitting).substr(0, kMax)},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(notify::StatusLine(c.state, c.name, c.host, c.port).view(), c.line) << c.what;
  }
}

}  // namespace

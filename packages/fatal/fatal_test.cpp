#include "fatal/fatal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Everything left to read from `fd` until end of file; closes `fd`.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// What WriteLine writes for `parts` at `when`, read back through a pipe.
std::string Written(std::tm const& when, std::vector<std::string_view> const& parts) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  fatal::WriteLine(out[1], when, parts);
  close(out[1]);
  return Drain(out[0]);
}

TEST(FatalLine, StampsAndEndsEachMessageOnce) {
  struct Case {
    char const* name;
    std::tm when;
    std::vector<std::string_view> parts;
    std::string line;
  } const cases[] = {
      {"plain", At(2026, 1, 2, 3, 4, 5), {"GetHostName() failed: boom"},
       "2026/01/02 03:04:05 GetHostName() failed: boom\n"},
      {"joined parts", At(2026, 1, 2, 3, 4, 5), {"GetHostName()", " failed: ", "boom"},
       "2026/01/02 03:04:05 GetHostName() failed: boom\n"},
      {"own newline kept single", At(2026, 12, 31, 23, 59, 59), {"x\n"}, "2026/12/31 23:59:59 x\n"},
      {"own newline before an empty last part", At(2026, 12, 31, 23, 59, 59), {"Commit()", " failed: x\n", ""},
       "2026/12/31 23:59:59 Commit() failed: x\n"},
      {"empty", At(1999, 9, 9, 0, 0, 0), {""}, "1999/09/09 00:00:00 \n"},
      {"empty last part", At(1999, 9, 9, 0, 0, 0), {"AddService()", " failed: ", ""},
       "1999/09/09 00:00:00 AddService() failed: \n"},
      {"inner newline kept", At(2026, 6, 7, 12, 0, 1), {"a\nb"}, "2026/06/07 12:00:01 a\nb\n"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(Written(c.when, c.parts), c.line) << c.name;
  }
}

TEST(FatalLine, LongerThanAPipeHoldsArrivesWhole) {
  // A daemon's error text has no length limit; a reader draining slowly gets it in partial writes.
  std::string const text(200'000, 'e');
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t const pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string_view const parts[] = {"Commit()", " failed: ", text};
    fatal::WriteLine(out[1], At(2026, 1, 2, 3, 4, 5), parts);
    _exit(0);
  }
  close(out[1]);
  std::string const got = Drain(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, "2026/01/02 03:04:05 Commit() failed: " + text + "\n");
}

void SayAtExit() { static_cast<void>(std::fputs("atexit handler ran\n", stderr)); }

// Runs fatal::Log in a child under `tz`; returns its stderr and wait status.
std::pair<std::string, int> LogInChild(char const* tz, char const* message) {
  int out[2];
  if (pipe(out) != 0) return {"pipe failed", -1};
  pid_t const pid = fork();
  if (pid == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has no other thread
    setenv("TZ", tz, 1);
    tzset();
    // Unregistered, the handler could not show that the log skips it.
    if (std::atexit(SayAtExit) != 0) _exit(3);
    fatal::Log("Commit()", " failed: ", message);
  }
  close(out[1]);
  std::string const text = Drain(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, status};
}

TEST(FatalLog, WritesOneLocalTimeLineAndExitsOneWithoutCleanup) {
  // A zone far from UTC shows that the stamp is local time.
  std::time_t const before = std::time(nullptr);
  auto const [text, status] = LogInChild("XYZ-14", "nope");
  std::time_t const after = std::time(nullptr);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string const suffix = " Commit() failed: nope\n";
  ASSERT_EQ(text.size(), 19 + suffix.size()) << text;
  EXPECT_EQ(text.substr(19), suffix);

  std::tm stamp{};
  ASSERT_NE(strptime(text.c_str(), "%Y/%m/%d %H:%M:%S", &stamp), nullptr) << text;
  std::time_t const logged = timegm(&stamp) - std::time_t{14} * 3600;
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

}  // namespace

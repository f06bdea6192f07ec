#include "fatal/fatal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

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

TEST(FatalLine, StampsAndEndsEachMessageOnce) {
  struct Case {
    char const* name;
    std::tm when;
    std::string message;
    std::string line;
  } const cases[] = {
      {"plain", At(2026, 1, 2, 3, 4, 5), "GetHostName() failed: boom",
       "2026/01/02 03:04:05 GetHostName() failed: boom\n"},
      {"own newline kept single", At(2026, 12, 31, 23, 59, 59), "x\n", "2026/12/31 23:59:59 x\n"},
      {"empty", At(1999, 9, 9, 0, 0, 0), "", "1999/09/09 00:00:00 \n"},
      {"inner newline kept", At(2026, 6, 7, 12, 0, 1), "a\nb", "2026/06/07 12:00:01 a\nb\n"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(fatal::Line(c.when, c.message), c.line) << c.name;
  }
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
    fatal::Log(message);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, status};
}

TEST(FatalLog, WritesOneLocalTimeLineAndExitsOneWithoutCleanup) {
  // A zone far from UTC shows that the stamp is local time.
  std::time_t const before = std::time(nullptr);
  auto const [text, status] = LogInChild("XYZ-14", "Commit() failed: nope");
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

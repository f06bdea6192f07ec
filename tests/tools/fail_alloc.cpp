// A preloaded allocator that fails one allocation of a run, chosen by its number, and counts them all.
//
//   LD_PRELOAD=libfail_alloc.so FAIL_ALLOC_STATE=FILE [FAIL_ALLOC_AT=N | FAIL_ALLOC_AFTER_READ=R:K | FAIL_ALLOC_FROM=N]
//   PROGRAM...
//
// Counts malloc, calloc, realloc, reallocarray and the aligned forms (strdup, vasprintf and the C++ runtime's come
// through these) from the program's first call into libdbus, the opening of its connection: the daemon allocates
// nothing before that, and what the loader or a test tool's own set-up (a thread to stop the publisher) allocated
// before is no part of the publisher. The counts live in FILE, mapped shared, so that they can be read while the
// program runs and after it ends, however it ends: the allocations so far, the socket reads so far (each read or
// recvmsg on a socket that brought bytes), the number of the allocation that was failed, and the reads made by then.
// FAIL_ALLOC_AT=N fails the Nth allocation; FAIL_ALLOC_AFTER_READ=R:K fails the Kth allocation after the Rth socket
// read, which lands a failure inside the reading of a message whatever the timing; only one allocation fails then.
// FAIL_ALLOC_FROM=N fails the Nth and every one after it, as when memory is gone for good.
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// glibc's own allocator, behind the names this replaces; the names and parameters are glibc's.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// What FILE holds, in order.
struct Counts {
  std::atomic<std::uint64_t> allocations;
  std::atomic<std::uint64_t> reads;
  std::atomic<std::uint64_t> failed;        // the allocation failed, or 0
  std::atomic<std::uint64_t> failed_reads;  // the reads made when it was
};

Counts* counts = nullptr;  // null until the program starts, and where FILE is missing
std::uint64_t fail_at = 0;
std::uint64_t fail_from = 0;
std::uint64_t after_read = 0;
std::uint64_t after_read_nth = 0;
std::atomic<std::uint64_t> since_read{0};  // allocations since read `after_read`
std::atomic<bool> spent{false};

std::uint64_t Number(char const* text) { return text != nullptr ? std::strtoull(text, nullptr, 10) : 0; }

// Whether the allocation about to be made fails, counting it.
bool Fails() {
  if (counts == nullptr) return false;
  std::uint64_t const n = counts->allocations.fetch_add(1) + 1;
  bool due = n == fail_at;
  if (after_read != 0 && counts->reads.load() >= after_read) due = since_read.fetch_add(1) + 1 == after_read_nth;
  bool const again = fail_from != 0 && n >= fail_from;  // every one from then on
  if (!again && (!due || spent.exchange(true))) return false;
  if (counts->failed == 0) {
    counts->failed = n;
    counts->failed_reads = counts->reads.load();
  }
  errno = ENOMEM;
  return true;
}

// Counts a read of `n` bytes from `fd` when that is a socket's.
void Counted(int fd, long n) {
  struct stat st {};
  if (counts == nullptr || n <= 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (counts->reads.fetch_add(1) + 1 == after_read) since_read = 0;
}

void Arm() {
  char const* path = std::getenv("FAIL_ALLOC_STATE");
  if (path == nullptr) return;
  int const fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* map = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  fail_at = Number(std::getenv("FAIL_ALLOC_AT"));
  fail_from = Number(std::getenv("FAIL_ALLOC_FROM"));
  if (char const* spec = std::getenv("FAIL_ALLOC_AFTER_READ")) {
    char* end = nullptr;
    after_read = std::strtoull(spec, &end, 10);
    after_read_nth = *end == ':' ? Number(end + 1) : 0;
  }
  counts = static_cast<Counts*>(map);
}

using Open = DBusConnection* (*)(char const*, DBusError*);
using Read = ssize_t (*)(int, void*, std::size_t);
using RecvMsg = ssize_t (*)(int, msghdr*, int);
// Bound before the program starts, so that no read waits on a lookup.
Read const real_read = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
RecvMsg const real_recvmsg = reinterpret_cast<RecvMsg>(dlsym(RTLD_NEXT, "recvmsg"));

}  // namespace

// What the program calls, under libc's and libdbus's names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// The publisher's start: counting begins with the first connection it opens.
DBusConnection* dbus_connection_open_private(char const* address, DBusError* error) {
  static Open const open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dbus_connection_open_private"));
  if (counts == nullptr) Arm();
  return open(address, error);
}

ssize_t read(int fd, void* buffer, std::size_t size) {
  ssize_t const n = real_read(fd, buffer, size);
  Counted(fd, n);
  return n;
}

ssize_t recvmsg(int fd, msghdr* message, int flags) {
  ssize_t const n = real_recvmsg(fd, message, flags);
  Counted(fd, n);
  return n;
}

void* malloc(std::size_t size) { return Fails() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) { return Fails() ? nullptr : __libc_calloc(count, size); }

void* realloc(void* old, std::size_t size) { return Fails() ? nullptr : __libc_realloc(old, size); }

void* reallocarray(void* old, std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, total);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return Fails() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(getpagesize()), size); }

void* pvalloc(std::size_t size) {
  auto const page = static_cast<std::size_t>(getpagesize());
  return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

// The idle benchmark's probe, preloaded into the shell: it times every heap
// trim made on the UI process's main thread and reads the process's resident
// memory before and after it, so that the trim's cost stands beside what it
// returns. One line per trim goes to the file named by TAVO_BENCH_TRIM_LOG:
// "PID MICROSECONDS RESIDENT_KIB_BEFORE RESIDENT_KIB_AFTER".

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long resident_kib() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  long pages = 0;
  long resident = 0;
  if (n <= 0 || std::sscanf(text, "%ld %ld", &pages, &resident) != 2) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace

extern "C" int malloc_trim(size_t pad) {
  using Trim = int (*)(size_t);
  static const auto real = reinterpret_cast<Trim>(dlsym(RTLD_NEXT, "malloc_trim"));
  const char* log = std::getenv("TAVO_BENCH_TRIM_LOG");
  if (!log || syscall(SYS_gettid) != getpid()) return real(pad);
  const long before = resident_kib();
  const long long start = now_ns();
  const int result = real(pad);
  const long long took = now_ns() - start;
  const long after = resident_kib();
  if (FILE* out = std::fopen(log, "a")) {
    std::fprintf(out, "%d %lld %ld %ld\n", getpid(), took / 1000, before, after);
    std::fclose(out);
  }
  return result;
}

// A library the kill loops preload into a child (LD_PRELOAD) in place of a
// tracer. It stands in front of the C library's calls that move a write
// forward and, as the tracer's syscall injection does, kills the process with
// SIGKILL on entry to the N-th call of one kind (the call never runs), or
// counts every call of each kind an uninterrupted run makes.
//
// Each call is counted under the name of the system call the C library makes
// for it: renameat2 without flags is a renameat, remove() an unlink, mkdtemp()
// a mkdir. The N-th call is counted per thread and per process, as a tracer
// counts per tracee: a new thread and a forked child start again from zero.
//
//   KIV_CRASH_INJECT_CALL  the kind whose N-th call kills (e.g. "fsync")
//   KIV_CRASH_INJECT_WHEN  N
//   KIV_CRASH_INJECT_PATH  only calls on the file at that path count (write)
//   KIV_CRASH_INJECT_COUNT a file that the calls of every kind, in every
//                          process and thread, are added to (see kinds[])
//
// Built with KIV_CRASH_INJECT_MISS=<kind>, it misses the first call of that
// kind in each process (neither counts nor kills at it); built with
// KIV_CRASH_INJECT_SPARE=<kind> and KIV_CRASH_INJECT_SPARE_WHEN=<N>, it
// never kills at the N-th call of that kind (it counts it, and the call
// runs). Each is a copy the loops must fail on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kinds in the order of the count file's slots (one 64-bit counter each).
enum kind {
  k_write,
  k_fsync,
  k_fdatasync,
  k_syncfs,
  k_rename,
  k_renameat,
  k_renameat2,
  k_link,
  k_linkat,
  k_unlink,
  k_unlinkat,
  k_mkdir,
  k_mkdirat,
  k_kinds
};
static const char* const kinds[k_kinds] = {"write",    "fsync",     "fdatasync", "syncfs", "rename",
                                           "renameat", "renameat2", "link",      "linkat", "unlink",
                                           "unlinkat", "mkdir",     "mkdirat"};

static int armed_kind = -1;
static long armed_when = 0;
static const char* armed_path = NULL;
static uint64_t* shared_counts = NULL;
static __thread long seen __attribute__((tls_model("initial-exec")));

static void forked_child(void) {
  seen = 0;
}

#ifdef KIV_CRASH_INJECT_MISS
static int missed;
static void forked_missing(void) {
  missed = 0;
}
__attribute__((constructor)) static void crash_inject_miss_start(void) {
  pthread_atfork(NULL, NULL, forked_missing);
}
#endif

__attribute__((constructor)) static void crash_inject_start(void) {
  const char* call = getenv("KIV_CRASH_INJECT_CALL");
  const char* when = getenv("KIV_CRASH_INJECT_WHEN");
  if (call != NULL && when != NULL) {
    for (int k = 0; k < k_kinds; ++k)
      if (strcmp(call, kinds[k]) == 0) armed_kind = k;
    armed_when = atol(when);
    armed_path = getenv("KIV_CRASH_INJECT_PATH");
    if (armed_path != NULL && *armed_path == '\0') armed_path = NULL;
    pthread_atfork(NULL, NULL, forked_child);
  }
  const char* count = getenv("KIV_CRASH_INJECT_COUNT");
  if (count != NULL && *count != '\0') {
    const int fd = open(count, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const size_t size = sizeof(uint64_t) * k_kinds;
      struct stat st;
      if (fstat(fd, &st) == 0 && (size_t)st.st_size < size && ftruncate(fd, (off_t)size) != 0) {
        close(fd);
        return;
      }
      void* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      if (map != MAP_FAILED) shared_counts = map;
    }
  }
}

// True when `fd` is the armed path's file (or no path is armed).
static int on_armed_path(int fd) {
  if (armed_path == NULL) return 1;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  if (strcmp(target, armed_path) == 0) return 1;
  char resolved[PATH_MAX];
  return realpath(armed_path, resolved) != NULL && strcmp(target, resolved) == 0;
}

static void enter(enum kind k, int fd) {
#ifdef KIV_CRASH_INJECT_MISS
  if (k == KIV_CRASH_INJECT_MISS && !__atomic_exchange_n(&missed, 1, __ATOMIC_RELAXED)) return;
#endif
  if (shared_counts != NULL) __atomic_fetch_add(&shared_counts[k], 1, __ATOMIC_RELAXED);
  if ((int)k != armed_kind) return;
  if (fd >= 0 && !on_armed_path(fd)) return;
  if (++seen != armed_when) return;
#ifdef KIV_CRASH_INJECT_SPARE
  if (k == KIV_CRASH_INJECT_SPARE && armed_when == KIV_CRASH_INJECT_SPARE_WHEN) return;
#endif
  syscall(SYS_kill, getpid(), SIGKILL);
  for (;;) pause();
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* bytes, size_t size) {
  static __typeof__(&write) next;
  if (next == NULL) next = NEXT(write);
  // Only a write into the armed path counts towards its N; every write is counted.
  enter(k_write, armed_kind == k_write && armed_path != NULL ? fd : -1);
  return next(fd, bytes, size);
}

int fsync(int fd) {
  static __typeof__(&fsync) next;
  if (next == NULL) next = NEXT(fsync);
  enter(k_fsync, -1);
  return next(fd);
}

int fdatasync(int fd) {
  static __typeof__(&fdatasync) next;
  if (next == NULL) next = NEXT(fdatasync);
  enter(k_fdatasync, -1);
  return next(fd);
}

int syncfs(int fd) {
  static __typeof__(&syncfs) next;
  if (next == NULL) next = NEXT(syncfs);
  enter(k_syncfs, -1);
  return next(fd);
}

int rename(const char* from, const char* to) {
  static __typeof__(&rename) next;
  if (next == NULL) next = NEXT(rename);
  enter(k_rename, -1);
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static __typeof__(&renameat) next;
  if (next == NULL) next = NEXT(renameat);
  enter(k_renameat, -1);
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static __typeof__(&renameat2) next;
  if (next == NULL) next = NEXT(renameat2);
  // The C library makes a renameat of a renameat2 without flags.
  enter(flags == 0 ? k_renameat : k_renameat2, -1);
  return next(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  static __typeof__(&link) next;
  if (next == NULL) next = NEXT(link);
  enter(k_link, -1);
  return next(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static __typeof__(&linkat) next;
  if (next == NULL) next = NEXT(linkat);
  enter(k_linkat, -1);
  return next(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  static __typeof__(&unlink) next;
  if (next == NULL) next = NEXT(unlink);
  enter(k_unlink, -1);
  return next(path);
}

int unlinkat(int dir, const char* path, int flags) {
  static __typeof__(&unlinkat) next;
  if (next == NULL) next = NEXT(unlinkat);
  enter(k_unlinkat, -1);
  return next(dir, path, flags);
}

// The C library's remove() unlinks first (and removes a folder only when that
// fails), through its own unlink.
int remove(const char* path) {
  static __typeof__(&remove) next;
  if (next == NULL) next = NEXT(remove);
  enter(k_unlink, -1);
  return next(path);
}

int mkdir(const char* path, mode_t mode) {
  static __typeof__(&mkdir) next;
  if (next == NULL) next = NEXT(mkdir);
  enter(k_mkdir, -1);
  return next(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  static __typeof__(&mkdirat) next;
  if (next == NULL) next = NEXT(mkdirat);
  enter(k_mkdirat, -1);
  return next(dir, path, mode);
}

// The C library's mkdtemp() makes its folder through its own mkdir (once, unless
// the random name it drew is taken).
char* mkdtemp(char* pattern) {
  static __typeof__(&mkdtemp) next;
  if (next == NULL) next = NEXT(mkdtemp);
  enter(k_mkdir, -1);
  return next(pattern);
}

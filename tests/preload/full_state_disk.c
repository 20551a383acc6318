/* Preloaded into a collector under test (LD_PRELOAD) to fill the disk under its POP3 "-k"
   state: the TOLVANE_FULL_STATE_AT-th write to a "*.uidl" file writes half of its bytes,
   and every later write to one fails with ENOSPC, as on a file system that has just run
   out of space. Without the variable every call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);

static int is_state(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 5) return 0;
    target[n] = 0;
    return strcmp(target + n - 5, ".uidl") == 0;
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static write_fn real;
    static int seen, full;
    const char* at = getenv("TOLVANE_FULL_STATE_AT");
    if (real == NULL) real = (write_fn)dlsym(RTLD_NEXT, "write");
    if (at != NULL && is_state(fd)) {
        if (full) {
            errno = ENOSPC;
            return -1;
        }
        if (++seen == atoi(at) && count > 1) {
            full = 1;
            return real(fd, buffer, count / 2);
        }
    }
    return real(fd, buffer, count);
}

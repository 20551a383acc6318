/* Preloaded into a program under test (LD_PRELOAD) to fill the disk under some of its files:
   while the file named by TOLVANE_FULL_DISK exists, every write to a file whose path matches
   the shell pattern TOLVANE_FULL_DISK_FILES fails with ENOSPC, as on a file system that has
   run out of space; once the file is gone the disk has room again. The programs it starts
   inherit it. Without the variables every call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);

static int is_full(int fd) {
    const char* trigger = getenv("TOLVANE_FULL_DISK");
    const char* files = getenv("TOLVANE_FULL_DISK_FILES");
    if (trigger == NULL || files == NULL || access(trigger, F_OK) != 0) return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = 0;
    return fnmatch(files, target, 0) == 0;
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static write_fn real;
    if (real == NULL) real = (write_fn)dlsym(RTLD_NEXT, "write");
    if (is_full(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, count);
}

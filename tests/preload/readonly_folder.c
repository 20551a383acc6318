/* Preloaded into a program under test (LD_PRELOAD) to turn one folder read-only on demand,
   as a file system the kernel remounts read-only after an error: while the file named by
   TOLVANE_READONLY_SWITCH exists, every call that would change the folder named by
   TOLVANE_READONLY_FOLDER (remove, rename, link or make a file in it, open one of its files
   for writing) fails with EROFS. With TOLVANE_READONLY_AFTER=n in place of the switch, the
   folder turns read-only after n such calls on it went through: it fails midway. Reading goes
   through, and so does everything without the variables. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Whether path (relative to the folder of dirfd) lies directly in the read-only folder
   while it is switched on. */
static int in_readonly(int dirfd, const char* path) {
    static int allowed, counting;
    const char* folder = getenv("TOLVANE_READONLY_FOLDER");
    const char* flag = getenv("TOLVANE_READONLY_SWITCH");
    const char* after = getenv("TOLVANE_READONLY_AFTER");
    if (after != NULL && !counting) {
        allowed = atoi(after);
        counting = 1;
    }
    if (folder == NULL || path == NULL) return 0;
    if (after == NULL && (flag == NULL || access(flag, F_OK) != 0)) return 0;
    char full[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (getcwd(base, sizeof base) == NULL) return 0;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            ssize_t n = readlink(link, base, sizeof base - 1);
            if (n < 0) return 0;
            base[n] = 0;
        }
        snprintf(full, sizeof full, "%s/%s", base, path);
    }
    char* slash = strrchr(full, '/');
    if (slash == NULL) return 0;
    *slash = 0;
    char real[PATH_MAX], wanted[PATH_MAX];
    if (realpath(full[0] ? full : "/", real) == NULL || realpath(folder, wanted) == NULL) return 0;
    if (strcmp(real, wanted) != 0) return 0;
    if (after == NULL) return 1;
    return allowed-- <= 0;
}

static int refuse(void) {
    errno = EROFS;
    return -1;
}

/* The next definition of the function name (the C library's), by its own type. */
#define REAL(name)                       \
    static __typeof__(name)* real_##name; \
    if (real_##name == NULL) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

int unlink(const char* path) {
    REAL(unlink);
    return in_readonly(AT_FDCWD, path) ? refuse() : real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    REAL(unlinkat);
    return in_readonly(dirfd, path) ? refuse() : real_unlinkat(dirfd, path, flags);
}

int rename(const char* from, const char* to) {
    REAL(rename);
    return in_readonly(AT_FDCWD, from) || in_readonly(AT_FDCWD, to) ? refuse() : real_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    REAL(renameat);
    return in_readonly(fromfd, from) || in_readonly(tofd, to) ? refuse() : real_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    REAL(renameat2);
    return in_readonly(fromfd, from) || in_readonly(tofd, to) ? refuse()
                                                               : real_renameat2(fromfd, from, tofd, to, flags);
}

int link(const char* from, const char* to) {
    REAL(link);
    return in_readonly(AT_FDCWD, to) ? refuse() : real_link(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    REAL(linkat);
    return in_readonly(tofd, to) ? refuse() : real_linkat(fromfd, from, tofd, to, flags);
}

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int open(const char* path, int flags, ...) {
    REAL(open);
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    if (writes(flags) && in_readonly(AT_FDCWD, path)) return refuse();
    /* An unnamed file (O_TMPFILE) names the folder itself. */
    if ((flags & O_TMPFILE) == O_TMPFILE && path != NULL) {
        char inside[PATH_MAX + 8];
        snprintf(inside, sizeof inside, "%s/x", path);
        if (in_readonly(AT_FDCWD, inside)) return refuse();
    }
    return real_open(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    REAL(openat);
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    if (writes(flags) && in_readonly(dirfd, path)) return refuse();
    return real_openat(dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* how) {
    REAL(fopen);
    if (how != NULL && strpbrk(how, "wa+") != NULL && in_readonly(AT_FDCWD, path)) {
        errno = EROFS;
        return NULL;
    }
    return real_fopen(path, how);
}

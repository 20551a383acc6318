/* Preloaded into a collector under test (LD_PRELOAD): the TOLVANE_FAIL_AT_NAMING-th rename
   of a "*.eml.tmp" file fails with EIO, as on a file system that has gone bad, after the
   state took the mail. With TOLVANE_FAIL_STATE_TOO set, from then on a state file's
   temporary file ("*.uidl.tmp", "*.uid.tmp") cannot be made either (ENOSPC), so the run
   cannot take the mail out of its state again. Without the variables every call goes
   through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open_fn)(const char*, int, ...);

static int failed;

static int ends_with(const char* name, const char* ending) {
    size_t n = strlen(name), e = strlen(ending);
    return n > e && strcmp(name + n - e, ending) == 0;
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    static renameat2_fn real;
    static int seen;
    const char* at = getenv("TOLVANE_FAIL_AT_NAMING");
    if (real == NULL) real = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
    if (at != NULL && ends_with(from, ".eml.tmp") && ++seen == atoi(at)) {
        failed = 1;
        errno = EIO;
        return -1;
    }
    return real(from_folder, from, to_folder, to, flags);
}

static int refused(const char* path, int flags) {
    return failed && getenv("TOLVANE_FAIL_STATE_TOO") != NULL && (flags & O_CREAT) &&
           (ends_with(path, ".uidl.tmp") || ends_with(path, ".uid.tmp"));
}

static mode_t mode_of(int flags, va_list args) { return (flags & O_CREAT) ? (mode_t)va_arg(args, int) : 0; }

int openat(int folder, const char* path, int flags, ...) {
    static openat_fn real;
    if (real == NULL) real = (openat_fn)dlsym(RTLD_NEXT, "openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    if (refused(path, flags)) {
        errno = ENOSPC;
        return -1;
    }
    return real(folder, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    static open_fn real;
    if (real == NULL) real = (open_fn)dlsym(RTLD_NEXT, "open");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    if (refused(path, flags)) {
        errno = ENOSPC;
        return -1;
    }
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return open(path, flags, mode);
}

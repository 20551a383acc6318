/* Preloaded into a list program under test (LD_PRELOAD) to play a disk whose write-back of a
   file fails after the file was written and closed, as the kernel reports it: an error of the
   file system is told by syncfs only through a descriptor opened before it happened. The
   TOLVANE_WRITEBACK_ERROR_AT-th new "*.eml" file made counts as the moment a file written
   earlier was lost. Without the variable every call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_FDS 65536
#define COMMA ,

typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*syncfs_fn)(int);

static unsigned errors;             /* write-back errors so far */
static unsigned seen_at[MAX_FDS];   /* errors when each descriptor was opened, plus one */

static int is_new_mail(const char* name, int flags) {
    size_t n = strlen(name);
    return (flags & O_CREAT) && n > 4 && strcmp(name + n - 4, ".eml") == 0;
}

static int opened(const char* name, int flags, int fd) {
    static int made;
    const char* at = getenv("TOLVANE_WRITEBACK_ERROR_AT");
    if (at == NULL || fd < 0 || fd >= MAX_FDS) return fd;
    if (is_new_mail(name, flags) && ++made == atoi(at)) ++errors;
    seen_at[fd] = errors + 1;
    return fd;
}

static int real_openat(int folder, const char* name, int flags, mode_t mode) {
    static openat_fn real;
    if (real == NULL) real = (openat_fn)dlsym(RTLD_NEXT, "openat");
    return opened(name, flags, real(folder, name, flags, mode));
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

/* open, open64, openat and openat64 all count: which one a program calls depends on its C library. */
#define WRAP_OPEN(fn, folder_param, folder)         \
    int fn(folder_param const char* name, int flags, ...) { \
        va_list args;                                \
        va_start(args, flags);                       \
        mode_t mode = mode_of(flags, args);          \
        va_end(args);                                \
        return real_openat(folder, name, flags, mode); \
    }

WRAP_OPEN(open, , AT_FDCWD)
WRAP_OPEN(open64, , AT_FDCWD)
WRAP_OPEN(openat, int at_folder COMMA, at_folder)
WRAP_OPEN(openat64, int at_folder COMMA, at_folder)

int syncfs(int fd) {
    static syncfs_fn real;
    if (real == NULL) real = (syncfs_fn)dlsym(RTLD_NEXT, "syncfs");
    int result = real(fd);
    if (result == 0 && fd >= 0 && fd < MAX_FDS && seen_at[fd] != 0 && seen_at[fd] <= errors) {
        seen_at[fd] = errors + 1;
        errno = EIO;
        return -1;
    }
    return result;
}

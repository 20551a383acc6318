/* Preloaded into a program under test (LD_PRELOAD) to make the making of new files fail on
   demand, as it does when a process runs out of descriptors or its file system out of
   inodes. While the file named by TOLVANE_FILE_SHORTAGE exists, mkstemp and its kin fail
   with EMFILE; without the file every call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static int short_of_files(void) {
    const char* path = getenv("TOLVANE_FILE_SHORTAGE");
    return path != NULL && *path != 0 && access(path, F_OK) == 0;
}

typedef int (*mkostemps_fn)(char*, int, int);

int mkostemps(char* pattern, int suffix, int flags) {
    static mkostemps_fn real;
    if (real == NULL) real = (mkostemps_fn)dlsym(RTLD_NEXT, "mkostemps");
    if (real == NULL || short_of_files()) {
        errno = EMFILE;
        return -1;
    }
    return real(pattern, suffix, flags);
}

int mkstemps(char* pattern, int suffix) { return mkostemps(pattern, suffix, 0); }
int mkostemp(char* pattern, int flags) { return mkostemps(pattern, 0, flags); }
int mkstemp(char* pattern) { return mkostemps(pattern, 0, 0); }

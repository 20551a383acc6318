/* Preloaded into a collector under test (LD_PRELOAD) to kill it at the one moment a mail
   file is whole under its temporary name and not yet under its own: the process ends with
   SIGKILL in place of the TOLVANE_KILL_AT_NAMING-th rename of a "*.eml.tmp" file (or right
   after it, with TOLVANE_KILL_AFTER_NAMING set). TOLVANE_KILL_NAMING_FROM names another
   ending of the files counted (".eml": the moves of whole mail files, as a list program
   moves its copies into the queue; ".posted.tmp": a record saved); with it, plain renames
   that replace their target count too. Without the variable every call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*rename_fn)(const char*, const char*);

static int is_mail_temp(const char* name) {
    const char* ending = getenv("TOLVANE_KILL_NAMING_FROM");
    if (ending == NULL) ending = ".eml.tmp";
    size_t n = strlen(name), e = strlen(ending);
    return n > e && strcmp(name + n - e, ending) == 0;
}

/* Whether this rename of from is the one to die at, counting it when it is of the files. */
static int kill_at(const char* from) {
    static int seen;
    const char* at = getenv("TOLVANE_KILL_AT_NAMING");
    return at != NULL && is_mail_temp(from) && ++seen == atoi(at);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    static renameat2_fn real;
    if (real == NULL) real = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
    int kill_now = kill_at(from);
    if (kill_now && getenv("TOLVANE_KILL_AFTER_NAMING") == NULL) raise(SIGKILL);
    int result = real(from_folder, from, to_folder, to, flags);
    if (kill_now) raise(SIGKILL);
    return result;
}

int rename(const char* from, const char* to) {
    static rename_fn real;
    if (real == NULL) real = (rename_fn)dlsym(RTLD_NEXT, "rename");
    int kill_now = getenv("TOLVANE_KILL_NAMING_FROM") != NULL && kill_at(from);
    if (kill_now && getenv("TOLVANE_KILL_AFTER_NAMING") == NULL) raise(SIGKILL);
    int result = real(from, to);
    if (kill_now) raise(SIGKILL);
    return result;
}

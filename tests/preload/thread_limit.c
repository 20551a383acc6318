/* Preloaded into a program under test (LD_PRELOAD) to make thread creation fail on demand,
   as it does when a machine runs out of memory or of processes. While the file named by
   TOLVANE_THREAD_LIMIT exists it holds the number of threads the program may still create;
   each creation counts it down, and at 0 pthread_create fails with EAGAIN. Without the file
   every creation goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* 1 when the creation may go on (the count taken down), 0 when it must fail. */
static int take_one(void) {
    const char* path = getenv("TOLVANE_THREAD_LIMIT");
    if (path == NULL || *path == 0) return 1;
    int allowed = 1;
    pthread_mutex_lock(&g_lock);
    FILE* file = fopen(path, "r+");
    if (file != NULL) {
        long left = 0;
        if (fscanf(file, "%ld", &left) != 1 || left <= 0) {
            allowed = 0;
        } else {
            rewind(file);
            fprintf(file, "%ld\n", left - 1);
        }
        fclose(file);
    }
    pthread_mutex_unlock(&g_lock);
    return allowed;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static create_fn real;
    if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (real == NULL || !take_one()) return EAGAIN;
    return real(thread, attr, start, arg);
}

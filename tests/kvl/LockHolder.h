// A child process that holds a lock until it is killed, as another program would.
#pragma once
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// Forks a child that runs take (true: it holds the lock) and keeps it; returns the child's
// pid once it holds the lock, -1 when it could not take it.
inline pid_t HoldInChild(const std::function<bool()>& take) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        if (!take()) _exit(2);
        if (write(ready[1], "x", 1) != 1) _exit(3);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    bool held = child > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (child > 0 && !held) waitpid(child, nullptr, 0);
    return held ? child : -1;
}

// Kills the holder; true once it has ended by the signal.
inline bool KillHolder(pid_t child) {
    int status = 0;
    return kill(child, SIGKILL) == 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status);
}

// Child processes for lock tests: one that holds a lock until it is killed, as another
// program would, and several that contend for one.
#pragma once
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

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

// Runs work(n) in count children at once, each its own process; true when every child
// returned true.
inline bool RunInChildren(int count, const std::function<bool(int)>& work) {
    std::vector<pid_t> children;
    for (int n = 0; n < count; ++n) {
        pid_t child = fork();
        if (child == 0) _exit(work(n) ? 0 : 1);
        if (child > 0) children.push_back(child);
    }
    bool all = static_cast<int>(children.size()) == count;
    for (pid_t child : children) {
        int status = -1;
        all = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
    }
    return all;
}

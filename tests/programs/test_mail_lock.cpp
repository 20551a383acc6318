// Holds the named lock of a mail file as a writer still at work would: test_mail_lock
// <mail path>. Prints "locked" once it holds the lock and keeps it until its standard input ends,
// so a test releases it when it has seen what it waits for, not after a guessed time.
#include <unistd.h>

#include <cstdio>

#include "common/Message.h"
#include "kvl/CMutex.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: test_mail_lock <mail path>\n");
        return 2;
    }
    KVL::CMutex lock(CMessage::MakeLockName(argv[1]));
    if (!lock.Lock(10000)) return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    lock.Unlock();
    return 0;
}

// Holds the named lock of a mail file for a while, as a writer still at work would:
// test_mail_lock <mail path> <seconds>. Prints "locked" once it holds the lock.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/Message.h"
#include "kvl/CMutex.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: test_mail_lock <mail path> <seconds>\n");
        return 2;
    }
    KVL::CMutex lock(CMessage::MakeLockName(argv[1]));
    if (!lock.Lock(10000)) return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    sleep(static_cast<unsigned>(std::atoi(argv[2])));
    lock.Unlock();
    return 0;
}

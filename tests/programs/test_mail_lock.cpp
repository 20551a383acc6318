// Holds the named lock of a mail file as a writer still at work would: test_mail_lock
// <mail path>; with -account <account folder>, the lock of an account that the delivery
// agent takes to add mail and the pages take to remove the folder; with -record <record
// path>, the lock of a record of answers or distributions, as a run that changes it holds
// it. Prints "locked", and on the next line the path of what it locked, once it holds the lock
// and keeps it until its standard input ends, so a test releases it when it has seen what
// it waits for, not after a guessed time.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/Message.h"
#include "kvl/CFolderLock.h"
#include "kvl/CMutex.h"

int main(int argc, char** argv) {
    bool account = argc == 3 && std::strcmp(argv[1], "-account") == 0;
    bool record = argc == 3 && std::strcmp(argv[1], "-record") == 0;
    if (argc != 2 && !account && !record) {
        std::fprintf(stderr, "usage: test_mail_lock <mail path> | -account <account folder> | -record <record path>\n");
        return 2;
    }
    // Account and record locks lie on the folder or file itself; a mail's is a named lock.
    std::unique_ptr<KVL::ISyncObject> lock;
    KVL::CString lockPath;
    if (account || record) {
        lockPath = argv[2];
        if (account) lock = std::make_unique<KVL::CFolderLock>(argv[2]);
        else lock = std::make_unique<KVL::CFileLock>(argv[2]);
    } else {
        auto mutex = std::make_unique<KVL::CMutex>(CMessage::MakeLockName(argv[1]));
        lockPath = mutex->GetLockFilePath();
        lock = std::move(mutex);
    }
    if (!lock->Lock(10000)) return 1;
    std::printf("locked\n%s\n", lockPath.GetBuffer());
    std::fflush(stdout);
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    lock->Unlock();
    return 0;
}

// Folder and file locks: recursion through any spelling, exclusion between threads and
// processes whatever their lock folder, a folder renamed or removed while waited for, a file
// replaced by each holder, and what stands at the path instead.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LockHolder.h"
#include "OpenFiles.h"
#include "TempFolder.h"
#include "WaitUntil.h"
#include "kvl/CException.h"
#include "kvl/CFolderLock.h"
#include "kvl/CMutex.h"

using KVL::CFileLock;
using KVL::CFolderLock;

namespace {

class FolderLockTest : public TempFolderTest {
protected:
    std::string MakeFolder(const std::string& name) {
        std::string path = PathOf(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        return path;
    }
    // Whether some flock of the folder at path is waited for (a "->" line in /proc/locks).
    static bool WaitedOn(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return false;
        std::ifstream locks("/proc/locks");
        std::string line, inode = ":" + std::to_string(st.st_ino);
        while (std::getline(locks, line)) {
            std::istringstream words(line);
            std::string number, arrow, kind, how, mode, pid, id;
            words >> number >> arrow >> kind >> how >> mode >> pid >> id;
            bool sameInode = id.size() > inode.size() && id.compare(id.size() - inode.size(), inode.size(), inode) == 0;
            if (arrow == "->" && sameInode) return true;
        }
        return false;
    }
};

TEST_F(FolderLockTest, HolderTakesItAgainThroughAnySpellingAndOthersWait) {
    std::string folder = MakeFolder("account");
    CFolderLock a(folder.c_str()), b((m_dir + "/./account/").c_str());
    ASSERT_TRUE(a.Lock());
    ASSERT_TRUE(b.Lock(0));
    ASSERT_TRUE(a.Unlock());
    std::atomic<int> got{-1}, error{0};
    std::thread([&] {
        CFolderLock other(folder.c_str());
        got = other.Lock(20) ? 1 : 0;
        error = errno;
    }).join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(error, ETIMEDOUT);
    ASSERT_TRUE(b.Unlock());
    EXPECT_FALSE(a.Unlock());  // not held any more
    std::thread([&] {
        CFolderLock other(folder.c_str());
        got = other.Lock(0) ? 1 : 0;
        other.Unlock();
    }).join();
    EXPECT_EQ(got, 1);
}

// The lock lives with the folder: a process with a lock folder of its own waits as well,
// and a lock whose holder was killed is free at once.
TEST_F(FolderLockTest, HeldByAProcessOfAnotherConfigurationUntilItDies) {
    std::string folder = MakeFolder("account");
    pid_t child = HoldInChild([&] {
        setenv("MAILCONFIGDIR", (m_dir + "/elsewhere").c_str(), 1);
        return CFolderLock(folder.c_str()).Lock(0);
    });
    ASSERT_GT(child, 0);
    CFolderLock lock(folder.c_str());
    EXPECT_FALSE(lock.Lock(100));
    ASSERT_TRUE(KillHolder(child));
    EXPECT_TRUE(lock.Lock(0));
    EXPECT_TRUE(lock.Unlock());
}

// The holder moves the folder away (an IMAP4 RENAME, DELETE, an account removed) while
// another waits: the waiter holds whatever is at the name afterwards, or learns it is gone.
TEST_F(FolderLockTest, AFolderMovedAwayWhileWaitedForIsLookedUpAgain) {
    for (bool madeAgain : {true, false}) {
        std::string folder = MakeFolder("box"), moved = PathOf("moved");
        CFolderLock holder(folder.c_str());
        ASSERT_TRUE(holder.Lock());
        std::atomic<int> got{-1}, error{0};
        std::atomic<bool> release{false};
        std::thread waiter([&] {
            CFolderLock lock(folder.c_str());
            got = lock.Lock() ? 1 : 0;
            error = errno;
            while (!release) usleep(1000);
            if (got == 1) lock.Unlock();
        });
        ASSERT_TRUE(WaitUntil([&] { return WaitedOn(folder); }));
        ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
        if (madeAgain) MakeFolder("box");
        ASSERT_TRUE(holder.Unlock());
        while (got == -1) usleep(1000);
        EXPECT_EQ(got, madeAgain ? 1 : 0) << madeAgain;
        if (!madeAgain) {
            EXPECT_EQ(error, ENOENT);
        }
        // The folder moved away is free; the new one is the waiter's.
        std::thread([&] {
            CFolderLock old(moved.c_str()), now(folder.c_str());
            EXPECT_TRUE(old.Lock(0));
            old.Unlock();
            if (madeAgain) {
                EXPECT_FALSE(now.Lock(0));
            }
        }).join();
        release = true;
        waiter.join();
        ASSERT_EQ(::rmdir(moved.c_str()), 0);
        if (madeAgain) {
            ASSERT_EQ(::rmdir(folder.c_str()), 0);
        }
    }
}

TEST_F(FolderLockTest, OnlyAFolderAtThePathIsLocked) {
    std::string target = MakeFolder("target");
    ASSERT_EQ(::symlink(target.c_str(), PathOf("link").c_str()), 0);
    WriteRaw("file", "keep");
    CFolderLock link(PathOf("link").c_str());
    EXPECT_THROW(link.Lock(0), KVL::CFileException);
    // (path, errno of the refusal)
    struct Case {
        const char* name;
        int error;
    } cases[] = {{"missing", ENOENT}, {"file", ENOTDIR}, {"missing/below", ENOENT}};
    for (const Case& c : cases) {
        CFolderLock lock(PathOf(c.name).c_str());
        errno = 0;
        EXPECT_FALSE(lock.Lock()) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    // The link's target was never locked.
    CFolderLock free(target.c_str());
    std::atomic<bool> took{false};
    std::thread([&] { took = free.Lock(0); free.Unlock(); }).join();
    EXPECT_TRUE(took);
    EXPECT_EQ(ReadRaw("file"), "keep");
}

// Each holder replaces the file whole (written aside, renamed over it), as a record is
// written: the next holder locks the new file, so no process loses another one's change.
TEST_F(FolderLockTest, AFileReplacedByEachHolderStaysExclusiveBetweenProcesses) {
    std::string file = PathOf("record");
    WriteRaw("record", "0");
    constexpr int kProcesses = 4, kRounds = 100;
    EXPECT_TRUE(RunInChildren(kProcesses, [&](int p) {
        std::string aside = file + "." + std::to_string(p);
        bool ok = true;
        for (int i = 0; ok && i < kRounds; ++i) {
            CFileLock lock(file.c_str());
            ok = lock.Lock();
            int count = -1;
            std::ifstream(file) >> count;
            std::ofstream(aside) << count + 1;
            ok = ok && count >= 0 && ::rename(aside.c_str(), file.c_str()) == 0 && lock.Unlock();
        }
        return ok;
    }));
    EXPECT_EQ(ReadRaw("record"), std::to_string(kProcesses * kRounds));
}

TEST_F(FolderLockTest, OnlyARegularFileAtThePathIsLockedAndAMissingOneIsMade) {
    WriteRaw("target", "keep");
    ASSERT_EQ(::symlink(PathOf("target").c_str(), PathOf("link").c_str()), 0);
    MakeFolder("folder");
    ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::link(PathOf("target").c_str(), PathOf("second-name").c_str()), 0);
    // (path, errno of the refusal)
    struct Case {
        const char* name;
        int error;
    } cases[] = {{"link", ELOOP}, {"folder", EISDIR}, {"fifo", EINVAL}, {"second-name", EMLINK},
                   {"missing/below", ENOENT}};
    for (const Case& c : cases) {
        CFileLock lock(PathOf(c.name).c_str());
        errno = 0;
        EXPECT_FALSE(lock.Lock(0)) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    CFileLock fresh(PathOf("fresh").c_str());
    ASSERT_TRUE(fresh.Lock(0));
    struct stat st {};
    ASSERT_EQ(::lstat(PathOf("fresh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fresh.Unlock());
    // The links' target was never locked.
    ASSERT_EQ(::unlink(PathOf("second-name").c_str()), 0);
    CFileLock target(PathOf("target").c_str());
    std::atomic<bool> took{false};
    std::thread([&] { took = target.Lock(0); target.Unlock(); }).join();
    EXPECT_TRUE(took);
    EXPECT_EQ(ReadRaw("target"), "keep");
}

// Out of open files for a moment (a busy server): each lock waits it out like a holder, and
// says so by errno when its time ends, never by raising as for a lock that cannot be used.
TEST_F(FolderLockTest, LocksWaitOutAShortageOfOpenFiles) {
    SKIP_WHEN_SANITIZED();
    std::string folder = MakeFolder("account");
    setenv("MAILCONFIGDIR", MakeFolder("config").c_str(), 1);
    KVL::CMutex named("account");
    CFolderLock onFolder(folder.c_str());
    CFileLock onFile(PathOf("record").c_str());
    for (KVL::ISyncObject* lock : std::initializer_list<KVL::ISyncObject*>{&named, &onFolder, &onFile}) {
        OpenFilesUsedUp full;
        errno = 0;
        EXPECT_FALSE(lock->Lock(50));
        EXPECT_EQ(errno, EMFILE);
        std::thread giveBack([&] {
            usleep(100000);
            full.Release();
        });
        EXPECT_TRUE(lock->Lock(30000));
        giveBack.join();
        EXPECT_TRUE(lock->Unlock());
    }
    unsetenv("MAILCONFIGDIR");
}

}  // namespace

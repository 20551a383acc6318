// Removing an account whole: renamed away under its lock, then emptied; an account in use
// left as it was; the account lock of whoever began with the removed account finds it gone.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../kvl/LockHolder.h"
#include "../kvl/TempFolder.h"
#include "common/AccountLock.h"
#include "common/AccountMailbox.h"
#include "common/AccountRemoval.h"
#include "kvl/CDirectory.h"
#include "kvl/CFolderLock.h"

namespace {

using Result = CAccountRemoval::EResult;

class AccountRemovalTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        MakeAccount("erin");
    }
    void MakeAccount(const std::string& name) {
        ASSERT_EQ(::mkdir(PathOf(name).c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(PathOf(name + "/Box").c_str(), 0700), 0);
        WriteRaw(name + "/config", "NextUID: 2\n");
        WriteRaw(name + "/1.eml", "Subject: one\r\n\r\nbody\r\n");
        WriteRaw(name + "/Box/config", "NextUID: 1\n");
    }
    // The names in the spool folder, sorted, each followed by a blank; a removal's hidden
    // folder shows as ".hidden".
    std::string Spool() const {
        std::vector<std::string> names;
        DIR* dir = ::opendir(m_dir.c_str());
        while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            names.push_back(name.rfind(".removed-", 0) == 0 ? ".hidden" : name);
        }
        if (dir) ::closedir(dir);
        std::sort(names.begin(), names.end());
        std::string text;
        for (const auto& name : names) text += name + " ";
        return text;
    }
    // How many descriptors of this process are open on the folder at path.
    static int OpenCount(const std::string& path) {
        struct stat folder {};
        if (::stat(path.c_str(), &folder) != 0) return 0;
        int count = 0;
        DIR* dir = ::opendir("/proc/self/fd");
        while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
            struct stat st {};
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (entry->d_name[0] != '.' && ::stat(link.c_str(), &st) == 0 && st.st_dev == folder.st_dev &&
                st.st_ino == folder.st_ino)
                ++count;
        }
        if (dir) ::closedir(dir);
        return count;
    }
    bool Whole(const std::string& name) const {
        return ReadRaw(name + "/1.eml") == "Subject: one\r\n\r\nbody\r\n" && ReadRaw(name + "/Box/config") == "NextUID: 1\n";
    }
};

}  // namespace

TEST_F(AccountRemovalTest, RemovedWholeOrRefusedUntouched) {
    ASSERT_EQ(::symlink(PathOf("erin").c_str(), PathOf("linked").c_str()), 0);
    struct Case {
        const char* name;
        Result result;
    } cases[] = {{"", Result::failed},        {".erin", Result::failed},  {"../erin", Result::failed},
                 {"erin/Box", Result::failed}, {"Erin", Result::failed},   {"linked", Result::failed},
                 {"nobody", Result::missing},  {"erin", Result::detached}, {"erin", Result::missing}};
    for (const Case& c : cases) {
        EXPECT_EQ(CAccountRemoval::Remove(m_dir.c_str(), c.name, 1000), c.result) << c.name;
        if (c.result == Result::failed) {
            EXPECT_TRUE(Whole("erin")) << c.name;
        }
    }
    EXPECT_EQ(Spool(), "linked ");  // nothing left of erin, not even a hidden folder
}

TEST_F(AccountRemovalTest, AnAccountInUseStaysWholeAndRestoreGivesItsNameBack) {
    pid_t holder = HoldInChild([&] { return KVL::CFolderLock(PathOf("erin").c_str()).Lock(); });
    ASSERT_GT(holder, 0);
    EXPECT_EQ(CAccountRemoval::Remove(m_dir.c_str(), "erin", 100), Result::busy);
    EXPECT_TRUE(Whole("erin"));
    EXPECT_EQ(Spool(), "erin ");
    ASSERT_TRUE(KillHolder(holder));

    // Renamed away, the account is gone at its name; put back, it is there as it was.
    {
        CAccountRemoval removal(m_dir.c_str(), "erin");
        ASSERT_EQ(removal.Detach(1000), Result::detached);
        EXPECT_EQ(Spool(), ".hidden ");
        EXPECT_TRUE(removal.Restore());
    }
    EXPECT_TRUE(Whole("erin"));
    EXPECT_EQ(Spool(), "erin ");
}

TEST_F(AccountRemovalTest, LeftoversOfRemovalsCutShortAreSweptUnlessBeingEmptied) {
    for (const char* left : {".removed-1-0", ".removed-2-7"}) {
        std::string name = left;
        ASSERT_EQ(::mkdir(PathOf(name).c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(PathOf(name + "/Box").c_str(), 0700), 0);
        WriteRaw(name + "/Box/1.eml", "x");
    }
    WriteRaw(".keep", "not ours");
    pid_t remover = HoldInChild([&] { return KVL::CFolderLock(PathOf(".removed-2-7").c_str()).Lock(); });
    ASSERT_GT(remover, 0);
    CAccountRemoval::SweepLeftovers(m_dir.c_str());
    struct stat st {};
    EXPECT_NE(::lstat(PathOf(".removed-1-0").c_str(), &st), 0);
    EXPECT_EQ(::lstat(PathOf(".removed-2-7/Box/1.eml").c_str(), &st), 0);
    ASSERT_TRUE(KillHolder(remover));
    CAccountRemoval::SweepLeftovers(m_dir.c_str());
    EXPECT_NE(::lstat(PathOf(".removed-2-7").c_str(), &st), 0);
    EXPECT_EQ(ReadRaw(".keep"), "not ours");
    EXPECT_TRUE(Whole("erin"));
}

TEST_F(AccountRemovalTest, TheLockOfARemovedAccountFindsItGoneAlsoWhenMadeAgain) {
    CAccountLock account(PathOf("erin").c_str());
    CAccountLock box(account, PathOf("erin/Box").c_str());
    ASSERT_TRUE(account.Lock(0));
    account.Unlock();
    ASSERT_TRUE(box.Lock(0));  // seen with the account as the account lock saw it
    box.Unlock();

    ASSERT_EQ(CAccountRemoval::Remove(m_dir.c_str(), "erin", 1000), Result::detached);
    MakeAccount("erin");  // another account by the same name
    for (CAccountLock* lock : {&account, &box}) {
        errno = 0;
        EXPECT_FALSE(lock->Lock(0));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(lock->IsCurrent());
    }
    CAccountLock fresh(PathOf("erin").c_str());
    EXPECT_TRUE(fresh.Lock(0));
    fresh.Unlock();
}

TEST_F(AccountRemovalTest, AWaiterFindsTheAccountGoneAlsoWhenMadeAgainWhileItWaited) {
    // The removal holds the lock while a delivery waits for it, renames the account away, and
    // an account of the same name is made before the waiter gets the lock.
    KVL::CFolderLock removal(PathOf("erin").c_str());
    ASSERT_TRUE(removal.Lock());
    int result = -1, error = 0;
    std::thread waiter([&] {
        CAccountLock lock(PathOf("erin").c_str());
        result = lock.Lock(20000) ? 1 : 0;
        error = errno;
        if (result == 1) lock.Unlock();
    });
    // The waiter holds the account folder open (besides the removal's) once it waits for it.
    for (int waited = 0; OpenCount(PathOf("erin")) < 3 && waited < 10000; waited += 10) ::usleep(10000);
    EXPECT_GE(OpenCount(PathOf("erin")), 3);
    ASSERT_EQ(::rename(PathOf("erin").c_str(), PathOf(".removed-1").c_str()), 0);
    MakeAccount("erin");
    removal.Unlock();
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(AccountRemovalTest, AMailOnItsWayIsRemovedWithTheAccountNeverStoredInAHalfOne) {
    CAccountMailbox mailbox(PathOf("erin").c_str());
    ASSERT_TRUE(mailbox.Open());
    unsigned uid = 0;
    KVL::CString path;
    Result removed = Result::failed;
    // The account is removed while a slow filter looks at the mail, without the lock.
    bool stored = mailbox.AddMail(
        [](KVL::CFile& file) {
            file.Write("Subject: late\r\n\r\n", 17);
            return true;
        },
        [&](const char*) {
            removed = CAccountRemoval::Remove(m_dir.c_str(), "erin", 1000);
            return true;
        },
        uid, path);
    EXPECT_EQ(removed, Result::detached);
    EXPECT_FALSE(stored);
    EXPECT_TRUE(mailbox.IsGone());
    EXPECT_EQ(Spool(), "");
}

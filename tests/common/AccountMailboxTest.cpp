// Adding mail files to an account mailbox: UIDs, hidden writes and the shared account lock.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../kvl/LockHolder.h"
#include "../kvl/TempFolder.h"
#include "common/AccountMailbox.h"

namespace {

class AccountMailboxTest : public TempFolderTest {
protected:
    bool Exists(const std::string& name) const {
        struct stat st {};
        return ::lstat(PathOf(name).c_str(), &st) == 0;
    }
    static CAccountMailbox::Writer Text(const std::string& text) {
        return [text](KVL::CFile& file) {
            file.Write(text.data(), static_cast<int>(text.size()));
            return true;
        };
    }
    std::string NextUID() {
        KVL::CConfigFile config;
        EXPECT_TRUE(config.Load(PathOf("config").c_str()));
        return config.GetString("NextUID", "").GetBuffer();
    }
    unsigned Add(const std::string& text, const CAccountMailbox::BeforeVisible& before = nullptr) {
        CAccountMailbox mailbox(m_dir.c_str());
        EXPECT_TRUE(mailbox.Open());
        unsigned uid = 0;
        KVL::CString path;
        EXPECT_TRUE(mailbox.AddMail(Text(text), before, uid, path));
        EXPECT_EQ(std::string(path.GetBuffer()), PathOf(std::to_string(uid) + ".eml"));
        return uid;
    }
};

}  // namespace

TEST_F(AccountMailboxTest, FirstMailIsOneAndNextUIDFollows) {
    WriteRaw("config", "# account\nRunKelvoran: 0\n");
    EXPECT_EQ(Add("mail one\r\n"), 1u);
    EXPECT_EQ(ReadRaw("1.eml"), "mail one\r\n");
    EXPECT_EQ(NextUID(), "2");
    EXPECT_EQ(Add("mail two\r\n"), 2u);
    EXPECT_EQ(NextUID(), "3");
    EXPECT_NE(ReadRaw("config").find("# account"), std::string::npos);  // comments stay
}

TEST_F(AccountMailboxTest, TakenUIDsAreSkippedNeverOverwritten) {
    WriteRaw("config", "NextUID: 7\n");
    WriteRaw("7.eml", "seven");
    WriteRaw("8.eml", "eight");
    EXPECT_EQ(Add("nine"), 9u);
    EXPECT_EQ(ReadRaw("7.eml"), "seven");
    EXPECT_EQ(ReadRaw("8.eml"), "eight");
    EXPECT_EQ(NextUID(), "10");
    // An empty or zero NextUID still never gives the UID 0.
    WriteRaw("config", "NextUID:\n");
    EXPECT_EQ(Add("one"), 1u);
}

TEST_F(AccountMailboxTest, MailIsInvisibleUntilCompleteAndSeenRewrites) {
    WriteRaw("config", "");
    std::string seen;
    unsigned uid = Add("original", [&](const char* hidden) {
        seen = hidden;
        EXPECT_FALSE(Exists("1.eml"));  // no reader can see it yet
        // A program shown the mail rewrites it, as the spam filter does.
        std::ofstream(hidden, std::ios::binary | std::ios::trunc) << "rewritten";
        return true;
    });
    EXPECT_EQ(uid, 1u);
    EXPECT_EQ(seen.rfind(m_dir + "/", 0), 0u);
    EXPECT_NE(seen.substr(seen.size() - 4), ".eml");  // readers list "*.eml" only
    EXPECT_EQ(ReadRaw("1.eml"), "rewritten");
    EXPECT_FALSE(Exists(seen.substr(m_dir.size() + 1)));
}

// The spam filter may run for minutes: meanwhile other writers of the account go on.
TEST_F(AccountMailboxTest, TheProgramShownTheMailRunsWithoutTheAccountLock) {
    WriteRaw("config", "NextUID: 1\n");
    bool lockFree = false;
    unsigned uid = Add("filtered", [&](const char*) {
        std::thread([&] {
            KVL::CFolderLock lock(m_dir.c_str());
            lockFree = lock.Lock(0);
            if (lockFree) lock.Unlock();
        }).join();
        if (lockFree) std::thread([&] { EXPECT_EQ(Add("meanwhile"), 1u); }).join();
        return true;
    });
    ASSERT_TRUE(lockFree);
    EXPECT_EQ(uid, 2u);
    EXPECT_EQ(ReadRaw("1.eml"), "meanwhile");
    EXPECT_EQ(ReadRaw("2.eml"), "filtered");
    EXPECT_EQ(NextUID(), "3");

    // What a delivery killed while its mail was shown leaves goes once it is old.
    WriteRaw("77-0.eml.tmp", "left");
    struct timeval old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimes(PathOf("77-0.eml.tmp").c_str(), old), 0);
    CAccountMailbox mailbox(m_dir.c_str());
    ASSERT_TRUE(mailbox.Open());
    ASSERT_EQ(mailbox.RemoveStaleHidden(300).size(), 1u);
    EXPECT_FALSE(Exists("77-0.eml.tmp"));
}

TEST_F(AccountMailboxTest, FailuresLeaveNothingAndKeepNextUID) {
    WriteRaw("config", "NextUID: 4\n");
    {
        CAccountMailbox mailbox(m_dir.c_str());
        ASSERT_TRUE(mailbox.Open());
        unsigned uid = 0;
        KVL::CString path;
        EXPECT_FALSE(mailbox.AddMail([](KVL::CFile& file) {
            file.Write("half", 4);
            return false;
        }, nullptr, uid, path));
        EXPECT_FALSE(mailbox.AddMail([](KVL::CFile&) -> bool { KVL::ThrowFileException("test", 1, 28, 112); },
                                     nullptr, uid, path));
        // The program shown the mail was cut off (the agent stops): the mail waits for its next try.
        std::string hidden;
        EXPECT_FALSE(mailbox.AddMail([](KVL::CFile& file) { return file.Write("whole", 5), true; },
                                     [&](const char* shown) { return hidden = shown, false; }, uid, path));
        EXPECT_EQ(mailbox.GetError(), ECANCELED);
        ASSERT_FALSE(hidden.empty());
        EXPECT_FALSE(Exists(hidden.substr(m_dir.size() + 1)));
    }
    EXPECT_EQ(NextUID(), "4");
    EXPECT_FALSE(Exists("4.eml"));
    EXPECT_FALSE(Exists("4.eml.tmp"));

    // An account folder without a config cannot be opened.
    CAccountMailbox missing(PathOf("nobody").c_str());
    EXPECT_FALSE(missing.Open());
    EXPECT_EQ(missing.GetError(), ENOENT);
}

TEST_F(AccountMailboxTest, NextUIDIsSavedBeforeTheMailIsVisible) {
    WriteRaw("config", "NextUID: 4\n");
    EXPECT_EQ(Add("four"), 4u);
    EXPECT_EQ(Add("five"), 5u);
    // A NextUID that cannot be saved keeps the mail from becoming visible at all.
    ASSERT_EQ(::mkdir(PathOf("config.tmp").c_str(), 0700), 0);
    {
        CAccountMailbox mailbox(m_dir.c_str());
        ASSERT_TRUE(mailbox.Open());
        unsigned uid = 0;
        KVL::CString path;
        EXPECT_FALSE(mailbox.AddMail(Text("six"), nullptr, uid, path));
        EXPECT_NE(mailbox.GetError(), 0);
    }
    EXPECT_FALSE(Exists("6.eml"));
    EXPECT_FALSE(Exists("6.eml.tmp"));
    ASSERT_EQ(::rmdir(PathOf("config.tmp").c_str()), 0);
    // Deleting the newest mail never lets its UID come back.
    ASSERT_EQ(::unlink(PathOf("5.eml").c_str()), 0);
    EXPECT_EQ(Add("six"), 6u);
}

TEST_F(AccountMailboxTest, ConcurrentWritersShareTheAccountLock) {
    WriteRaw("config", "NextUID: 1\n");
    constexpr int kThreads = 4, kMails = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMails; ++i) Add("mail " + std::to_string(t) + "/" + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    for (int uid = 1; uid <= kThreads * kMails; ++uid) EXPECT_TRUE(Exists(std::to_string(uid) + ".eml")) << uid;
    EXPECT_EQ(NextUID(), std::to_string(kThreads * kMails + 1));
}

// Writers in processes with lock folders of their own (a delivery agent and an IMAP4
// server, each with its own MAILCONFIGDIR) never take one UID twice.
TEST_F(AccountMailboxTest, WritersOfOtherConfigurationFoldersShareTheAccountLock) {
    WriteRaw("config", "NextUID: 1\n");
    constexpr int kProcesses = 3, kMails = 40;
    EXPECT_TRUE(RunInChildren(kProcesses, [&](int p) {
        std::string own = PathOf("cfg" + std::to_string(p));
        bool ok = ::mkdir(own.c_str(), 0700) == 0 && setenv("MAILCONFIGDIR", own.c_str(), 1) == 0;
        for (int i = 0; ok && i < kMails; ++i) {
            CAccountMailbox mailbox(m_dir.c_str());
            unsigned uid = 0;
            KVL::CString path;
            ok = mailbox.Open() && mailbox.AddMail(Text("mail"), nullptr, uid, path);
        }
        return ok;
    }));
    for (int uid = 1; uid <= kProcesses * kMails; ++uid) EXPECT_TRUE(Exists(std::to_string(uid) + ".eml")) << uid;
    EXPECT_EQ(NextUID(), std::to_string(kProcesses * kMails + 1));
}

TEST(FileMutexName, KeepsTheLast259CharactersWithForwardSlashes) {
    std::string path = "/spool/" + std::string(300, 'a') + "/config";
    KVL::CString name = MakeMutexName(path.c_str());
    EXPECT_EQ(name.GetLength(), 259u);
    EXPECT_EQ(std::string(name.GetBuffer()), path.substr(path.size() - 259));
    EXPECT_STREQ(MakeMutexName("c:\\mail\\spool\\joe\\config").GetBuffer(), "c:/mail/spool/joe/config");
}

// A temporary spool with one account for the store's tests: the user database, the
// program configuration and the lock folder all point into it.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../common/MailFolder.h"
#include "common/AccountMailbox.h"
#include "common/Users.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4MailCache.h"
#include "corvelle/IMAP4Mailbox.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"

// Tests derived from it start with a spool holding one account, alice, whose password is "secret".
class StoreTest : public MailFolderTest {
protected:
    // The spool folder and SpoolDir must exist before the account is written and the users are
    // loaded from the spool; the test stops if loading fails.
    void SetUp() override {
        MailFolderTest::SetUp();
        MakeFolder("spool");
        KVL::GetConfig().SetString("SpoolDir", PathOf("spool").c_str());
        MakeAccount("alice", "secret", "# alice's account\nQuota: 10\nPassword: plain\nNextUID: 1\n");
        ASSERT_TRUE(GetUsers().Load(PathOf("spool").c_str()));
    }
    // Closes the mail cache, the pools, the user change monitor and the configuration before the
    // base fixture tears down, so no state passes to the next test.
    void TearDown() override {
        CIMAP4MailCache::Close();
        CIMAP4Mailbox::FreePool();
        CIMAP4Account::FreePool();
        GetUsers().GetChangeMonitor().Close();
        KVL::GetConfig().RemoveAll();
        MailFolderTest::TearDown();
    }

    void MakeAccount(const std::string& name, const std::string& password, const std::string& config) {
        MakeFolder("spool/" + name);
        // The password file gets a trailing newline; the config text is written unchanged.
        Write("spool/" + name + "/password", password + "\n");
        Write("spool/" + name + "/config", config);
    }
    CIMAP4Account* Login(const char* user = "alice", const char* password = "secret") {
        // error stays -1 unless Acquire sets it, and it is printed when login fails; nullptr is
        // still returned then.
        int error = -1;
        CIMAP4Account* account = CIMAP4Account::Acquire(user, password, nullptr, error);
        EXPECT_NE(account, nullptr) << "login error " << error;
        return account;
    }
    std::string Box(const std::string& rel = "") const { return PathOf("spool/alice" + (rel.empty() ? "" : "/" + rel)); }
    // The marker appears in both the subject and the body, so a fetched mail can be told apart by
    // either.
    static std::string Mail(const std::string& marker) {
        return "From: a@example.org\r\nSubject: " + marker + "\r\n\r\nbody " + marker + "\r\n";
    }
    // Delivers a mail into folder as the delivery agent does; returns its UID (0: failed).
    static unsigned Deliver(const std::string& folder, const std::string& text) {
        CAccountMailbox mailbox(folder.c_str());
        if (!mailbox.Open()) return 0;
        unsigned uid = 0;
        KVL::CString path;
        // The callback writes the whole text and reports success; AddMail fills in uid only on the
        // path that returns true here.
        bool ok = mailbox.AddMail(
            [&](KVL::CFile& file) {
                file.Write(text.data(), static_cast<int>(text.size()));
                return true;
            },
            nullptr, uid, path);
        return ok ? uid : 0;
    }
    // Waits for a condition, at most the given time.
    static bool WaitFor(const std::function<bool()>& done, int milliseconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        // Checks the condition before the deadline, so a condition already true returns at once;
        // it is then polled every 20 ms.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Reads key from the config file of alice's folder or one of its subfolders, giving an empty
    // string when the key is absent.
    std::string ConfigValue(const std::string& rel, const char* key) const {
        KVL::CConfigFile config;
        config.Load((Box(rel) + "/config").c_str());
        return config.GetString(key, "").GetBuffer();
    }
};

// The pooled mailbox: UIDs and NextUID across restarts, canonical mail names, state files
// that cannot be read, expunge bookkeeping, new mails racing the delivery agent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "StoreFixture.h"
#include "../common/LoopbackConnection.h"
#include "common/ServerSocket.h"
#include "corvelle/IMAP4MailboxAppend.h"
#include "corvelle/IMAP4MailboxView.h"
#include "kvl/CFileFind.h"

namespace {

using StoreMailboxTest = StoreTest;

// Returns the mailbox's UIDs as GetUIDs fills them.
std::vector<unsigned> UIDs(CIMAP4Mailbox* mailbox) {
    std::vector<unsigned> uids;
    mailbox->GetUIDs(uids);
    return uids;
}

}  // namespace

TEST_F(StoreMailboxTest, UIDsAndNextUIDAcrossRestarts) {
    Write("spool/alice/1.eml", Mail("one"));
    Write("spool/alice/5.eml", Mail("five"));
    // The stored NextUID of 3 is below the highest mail, 5, so opening moves it to 6 and writes it
    // back.
    Write("spool/alice/config", "# alice's account\nQuota: 10\nPassword: plain\nNextUID: 3\nX-Own: kept\n");
    // None of these is a mail: a UID 0, a leading zero, no digits, beyond 32 bits, a
    // queue-style name, a hidden file of a delivery under way, another letter case.
    for (const char* name : {"0.eml", "007.eml", "abc.eml", "4294967296.eml", "20260101120000123.eml", "6.eml.tmp", "8.EML"})
        Write(std::string("spool/alice/") + name, Mail(name));

    CIMAP4Account* account = Login();
    CIMAP4Mailbox* mailbox = CIMAP4Mailbox::Open(account, "INBOX", false);
    ASSERT_NE(mailbox, nullptr);
    // Only 1.eml and 5.eml count as mails. Each name in the list above is rejected, and its file
    // is left unread.
    EXPECT_EQ(UIDs(mailbox), (std::vector<unsigned>{1, 5}));
    EXPECT_EQ(mailbox->GetNextUID(), 6u);
    EXPECT_EQ(ConfigValue("", "NextUID"), "6");
    unsigned validity = mailbox->GetUIDValidity();
    EXPECT_NE(validity, 0u);
    EXPECT_EQ(ConfigValue("", "UIDValidity"), std::to_string(validity));
    // The account's own keys and comments stay.
    std::string config = Read("spool/alice/config");
    for (const char* kept : {"# alice's account", "Quota: 10", "Password: plain", "X-Own: kept"})
        EXPECT_NE(config.find(kept), std::string::npos) << kept;
    // Both mails are new to this mailbox, so both are recent, and UID 1 is the first unseen.
    EXPECT_EQ(mailbox->GetRecent(), 2);
    EXPECT_EQ(mailbox->GetFirstUnseenUID(), 1u);
    // GetUID takes a sequence number from 1 to the count: 0 and 3 are out of range and give 0,
    // while 2 gives the second UID, 5.
    EXPECT_EQ(mailbox->GetUID(0), 0u);
    EXPECT_EQ(mailbox->GetUID(3), 0u);
    EXPECT_EQ(mailbox->GetUID(2), 5u);

    // Every letter case of INBOX is the same pooled mailbox.
    for (const char* name : {"inbox", "Inbox", "iNbOx"}) {
        // Every Open, with either third argument, returns the pooled object and must be matched by
        // a Release.
        CIMAP4Mailbox* same = CIMAP4Mailbox::Open(account, name, true);
        EXPECT_EQ(same, mailbox) << name;
        if (same) same->Release();
    }
    mailbox->Release();
    // The last Release takes INBOX out of the pool.
    EXPECT_EQ(CIMAP4Mailbox::GetPoolCount(), 0);

    // A restart: same UIDVALIDITY, the next mail takes UID 6.
    CIMAP4Mailbox::FreePool();
    mailbox = CIMAP4Mailbox::Open(account, "INBOX", false);
    ASSERT_NE(mailbox, nullptr);
    EXPECT_EQ(mailbox->GetUIDValidity(), validity);
    // Copy writes the source into the mailbox as 6.eml and returns its UID. It adds Recent to the
    // flags given and moves NextUID to 7.
    EXPECT_EQ(mailbox->Copy(Box("1.eml").c_str(), kFlagSeen), 6u);
    EXPECT_EQ(ConfigValue("", "NextUID"), "7");
    EXPECT_EQ(Read("spool/alice/6.eml"), Mail("one"));
    EXPECT_EQ(mailbox->GetFlags(6), kFlagSeen | kFlagRecent);
    // The delivery agent continues after it.
    EXPECT_EQ(Deliver(Box(), Mail("agent")), 7u);
    mailbox->Update(false);
    EXPECT_EQ(UIDs(mailbox), (std::vector<unsigned>{1, 5, 6, 7}));
    mailbox->Release();
    account->Release();
}

TEST_F(StoreMailboxTest, StateFilesThatCannotBeReadLeaveTheAccountConfigAlone) {
    Write("spool/alice/3.eml", Mail("three"));
    const std::string original = "# alice's account\nQuota: 10\nPassword: plain\nNextUID: 4\n";
    Write("spool/alice/config", original);
    CIMAP4Account* account = Login();

    // A flags file that is no file: the mailbox is refused, nothing is written.
    MakeFolder("spool/alice/flags");
    EXPECT_EQ(CIMAP4Mailbox::Open(account, "INBOX", false), nullptr);
    EXPECT_EQ(Read("spool/alice/config"), original);
    ::rmdir(PathOf("spool/alice/flags").c_str());

    // Garbage in the flags file: its lines are dropped, the account config keeps every
    // key, and the mail comes back as a new one.
    Write("spool/alice/flags", "\x01\x02garbage\nnot: a number\n3\n::\n");
    CIMAP4Mailbox* mailbox = CIMAP4Mailbox::Open(account, "INBOX", false);
    ASSERT_NE(mailbox, nullptr);
    EXPECT_EQ(UIDs(mailbox), (std::vector<unsigned>{3}));
    std::string config = Read("spool/alice/config");
    for (const char* kept : {"# alice's account", "Quota: 10", "Password: plain", "NextUID: 4"})
        EXPECT_NE(config.find(kept), std::string::npos) << kept;
    mailbox->Release();

    // A mailbox whose config is no file is refused too.
    MakeFolder("spool/alice/Sent");
    // A directory in place of Sent's own config is refused in the same way.
    MakeFolder("spool/alice/Sent/config");
    EXPECT_EQ(CIMAP4Mailbox::Open(account, "Sent", false), nullptr);
    account->Release();
}

TEST_F(StoreMailboxTest, ExpungeRemovesDeletedMailsAndRecounts) {
    for (unsigned uid : {3u, 7u, 9u}) Write("spool/alice/" + std::to_string(uid) + ".eml", Mail(std::to_string(uid)));
    // The expunge below removes UIDs 3 and 9 and keeps 7. UID 12 has a flags line but no file.
    Write("spool/alice/flags", "3: 2\n7: 0\n9: 34\n12: 32\n");
    CIMAP4Account* account = Login();
    // A view made with true can change the mailbox; the one made with false below cannot.
    CIMAP4MailboxWrapper* view = CIMAP4MailboxWrapper::Create(account, "INBOX", true);
    ASSERT_NE(view, nullptr);
    CIMAP4Mailbox* mailbox = view->GetMailbox();
    EXPECT_EQ(mailbox->GetFlags(12), 0u);  // a flags line without its mail is gone
    EXPECT_EQ(m_log->Count("Mail with UID 12 has disappeared"), 0);  // only at debug level 2
    EXPECT_EQ(mailbox->GetSeen(), 1);
    EXPECT_EQ(mailbox->GetFirstUnseenUID(), 3u);

    CIMAP4ViewChanges changes;
    // The range 1 to 0xFFFFFFFF covers every UID. UIDs 3, 7 and 9 are sequence numbers 1, 2 and 3.
    // Removing 3 reports 1, and then 9 has moved up to 2, so the numbers are 1 and 2, reported in
    // that order.
    EXPECT_TRUE(view->Expunge(1, 0xFFFFFFFFu, changes));
    EXPECT_EQ(changes.expunged, (std::vector<unsigned>{1, 2}));
    std::string text;
    changes.Format(text);
    EXPECT_EQ(text, "* 1 EXPUNGE\r\n* 2 EXPUNGE\r\n");
    EXPECT_EQ(UIDs(mailbox), (std::vector<unsigned>{7}));
    EXPECT_EQ(view->GetCount(), 1u);
    EXPECT_EQ(view->GetUID(1), 7u);
    EXPECT_FALSE(KVL::CFile::Exists(Box("3.eml").c_str()));
    EXPECT_FALSE(KVL::CFile::Exists(Box("9.eml").c_str()));
    // With the seen mail gone, the seen count drops to 0 and the first unseen is the only mail
    // left, 7.
    EXPECT_EQ(mailbox->GetSeen(), 0);
    EXPECT_EQ(mailbox->GetFirstUnseenUID(), 7u);
    // The expunged UIDs' lines are also removed from the flags file.
    EXPECT_EQ(Read("spool/alice/flags").find("3:"), std::string::npos);
    EXPECT_EQ(Read("spool/alice/flags").find("9:"), std::string::npos);

    // A read-only view changes nothing.
    CIMAP4MailboxWrapper* examine = CIMAP4MailboxWrapper::Create(account, "INBOX", false);
    ASSERT_NE(examine, nullptr);
    // Flags set straight on the pooled mailbox still work; only the read-only view refuses
    // changes.
    mailbox->SetFlags(7, kFlagDeleted);
    CIMAP4ViewChanges none;
    // The read-only view refuses every change: Expunge and SetFlags return false, and Copy and
    // Save return UID 0. Mail 7 stays on disk though it is marked deleted.
    EXPECT_FALSE(examine->Expunge(1, 0xFFFFFFFFu, none));
    EXPECT_EQ(examine->Copy(Box("7.eml").c_str(), 0), 0u);
    EXPECT_FALSE(examine->SetFlags(7, kFlagSeen));
    EXPECT_EQ(examine->Save(nullptr), 0u);
    EXPECT_TRUE(KVL::CFile::Exists(Box("7.eml").c_str()));
    // Views are deleted, not released, and before the account is released.
    delete examine;
    delete view;
    account->Release();
}

TEST_F(StoreMailboxTest, AppendTakesTheLockOnlyToPlaceTheMail) {
    CIMAP4Account* account = Login();
    CIMAP4Mailbox* mailbox = CIMAP4Mailbox::Open(account, "INBOX", false);
    ASSERT_NE(mailbox, nullptr);
    std::string text = Mail("appended");
    {
        // While the literal arrives the account lock is free: the delivery agent goes on.
        CIMAP4IncomingMail incoming(mailbox);
        std::size_t offset = 0;
        bool delivered = false;
        // Receive takes the literal's size and a receiver that fills at most length bytes and
        // returns how many. This one hands over 7 bytes at a time and delivers one mail on its
        // first call, which only succeeds while the account lock is free.
        ASSERT_TRUE(incoming.Receive(static_cast<std::int64_t>(text.size()), [&](char* buffer, int length) {
            if (!delivered) delivered = Deliver(Box(), Mail("meanwhile")) != 0;
            int n = std::min<int>(length, 7);
            n = std::min<int>(n, static_cast<int>(text.size() - offset));
            std::memcpy(buffer, text.data() + offset, static_cast<std::size_t>(n));
            offset += static_cast<std::size_t>(n);
            return n;
        }));
        EXPECT_TRUE(delivered);
        KVL::CTime date(1700000000);
        // The agent's mail took UID 1, so the appended one gets 2. The date passed becomes the
        // file's modification time.
        EXPECT_EQ(mailbox->AddMail(incoming, kFlagSeen, &date), 2u);
    }
    EXPECT_EQ(Read("spool/alice/2.eml"), text);
    struct stat st {};
    ASSERT_EQ(::stat(Box("2.eml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);

    {
        // A literal cut short never becomes a mail and uses up no UID.
        CIMAP4IncomingMail incoming(mailbox);
        int calls = 0;
        // The receiver hands over one byte and then returns 0, which Receive takes as the
        // connection closing. It fails and logs the message once.
        EXPECT_FALSE(incoming.Receive(100, [&](char* buffer, int) {
            if (calls++ > 0) return 0;
            buffer[0] = 'x';
            return 1;
        }));
    }
    EXPECT_EQ(m_log->Count("connection closed unexpectedly while receiving mail to be appended"), 1);
    // The failed literal uses no UID: NextUID is still 3 and the mailbox holds only 1 and 2.
    EXPECT_EQ(ConfigValue("", "NextUID"), "3");
    mailbox->Update(false);
    EXPECT_EQ(UIDs(mailbox), (std::vector<unsigned>{1, 2}));
    // Nothing hidden is left behind.
    KVL::CFileFind find((Box() + "/*").c_str());
    int files = 0;
    while (find.FindNext()) {
        if (!find.IsDirectory()) ++files;
    }
    EXPECT_EQ(files, 6);  // config, flags, password, subscriptions, 1.eml, 2.eml
    mailbox->Release();
    account->Release();
}

// Each round, three threads race to add mails: the agent delivers, the copier copies a file, and
// the appender fills an incoming mail. Each adds kMails, so round r ends with (r + 1) * 24 mails
// in all.
TEST_F(StoreMailboxTest, NewMailsRacingTheDeliveryAgentAreNeitherLostNorOverwritten) {
    CIMAP4Account* account = Login();
    Write("spool/source.eml", Mail("source"));
    constexpr int kRounds = 10;
    constexpr int kMails = 8;
    for (int round = 0; round < kRounds; ++round) {
        CIMAP4Mailbox* mailbox = CIMAP4Mailbox::Open(account, "INBOX", false);
        ASSERT_NE(mailbox, nullptr);
        std::atomic<int> failures{0};
        std::thread agent([&] {
            for (int i = 0; i < kMails; ++i)
                if (Deliver(Box(), Mail("agent " + std::to_string(round) + " " + std::to_string(i))) == 0) ++failures;
        });
        std::thread copier([&] {
            for (int i = 0; i < kMails; ++i)
                if (mailbox->Copy(PathOf("spool/source.eml").c_str(), 0) == 0) ++failures;
        });
        std::thread appender([&] {
            for (int i = 0; i < kMails; ++i) {
                CIMAP4IncomingMail incoming(mailbox);
                std::string text = Mail("append " + std::to_string(round) + " " + std::to_string(i));
                // Create and Write fill the incoming mail directly, in place of Receive, before
                // AddMail places it.
                if (!incoming.Create() || !incoming.Write(text.data(), text.size()) ||
                    mailbox->AddMail(incoming, 0, nullptr) == 0)
                    ++failures;
            }
        });
        agent.join();
        copier.join();
        appender.join();
        EXPECT_EQ(failures.load(), 0);
        mailbox->Update(false);
        std::vector<unsigned> uids = UIDs(mailbox);
        // The mailbox is reopened each round, and the count includes every earlier round's mails.
        ASSERT_EQ(uids.size(), static_cast<std::size_t>((round + 1) * 3 * kMails)) << "round " << round;
        EXPECT_EQ(uids.back(), uids.size());  // no gap, no UID twice
        EXPECT_EQ(ConfigValue("", "NextUID"), std::to_string(uids.size() + 1));
        mailbox->Release();
    }
    // Every mail is whole and each text is there exactly once.
    std::multiset<std::string> texts;
    // All 240 files are read, so a mail overwritten by another shows up as a missing or doubled
    // text.
    for (unsigned uid = 1; uid <= kRounds * 3 * kMails; ++uid) texts.insert(Read("spool/alice/" + std::to_string(uid) + ".eml"));
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kMails; ++i) {
            EXPECT_EQ(texts.count(Mail("agent " + std::to_string(round) + " " + std::to_string(i))), 1u);
            EXPECT_EQ(texts.count(Mail("append " + std::to_string(round) + " " + std::to_string(i))), 1u);
        }
    }
    // The copied source has the same text each time, so it appears once per copy: 80 times.
    EXPECT_EQ(texts.count(Mail("source")), static_cast<std::size_t>(kRounds * kMails));
    account->Release();
}

// Eight threads open and release INBOX 200 times each, alternating the third argument. They all
// share the one pooled mailbox, which must see its single mail and leave the pool empty at the
// end.
TEST_F(StoreMailboxTest, OpenAndReleaseFromManyThreadsShareOneMailbox) {
    Write("spool/alice/1.eml", Mail("one"));
    CIMAP4Account* account = Login();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                CIMAP4Mailbox* mailbox = CIMAP4Mailbox::Open(account, "INBOX", (i & 1) != 0);
                if (mailbox == nullptr || mailbox->GetCount() != 1) ++failures;
                if (mailbox) mailbox->Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CIMAP4Mailbox::GetPoolCount(), 0);
    account->Release();
}

// The literal as the session hands it over, read from a connection piece by piece.
CIMAP4IncomingMail::Receiver FromSocket(CServerSocket* socket) {
    // Asks the socket for exactly length bytes. A failed receive returns 0, which Receive takes as
    // the client gone, and a full chunk is copied as is.
    return [socket](char* buffer, int length) {
        KVL::CArray<std::uint8_t> chunk;
        if (!socket->ReceiveChunk(chunk, length)) return 0;
        std::memcpy(buffer, chunk.GetData(), static_cast<std::size_t>(length));
        return length;
    };
}

TEST_F(StoreMailboxTest, AppendLiteralFromTheSessionSocket) {
    CIMAP4Account* account = Login();
    CIMAP4Mailbox* mailbox = CIMAP4Mailbox::Open(account, "INBOX", false);
    ASSERT_NE(mailbox, nullptr);
    std::string text = Mail("over the wire");
    {
        CLoopbackConnection c;
        ASSERT_NE(c.server, nullptr);
        // The literal is followed by the CRLF that ends the APPEND line and then the next command.
        c.Send(text + "\r\nNOOP\r\n");
        CIMAP4IncomingMail incoming(mailbox);
        ASSERT_TRUE(incoming.Receive(static_cast<std::int64_t>(text.size()), FromSocket(c.server)));
        EXPECT_EQ(mailbox->AddMail(incoming, 0, nullptr), 1u);
        // Only the literal is taken; what follows is intact.
        KVL::CString line;
        // After the literal, the first line read is the empty rest of the APPEND line, then NOOP,
        // so Receive took no byte past the literal's size.
        ASSERT_TRUE(c.server->ReceiveCommand(line));
        EXPECT_STREQ(line, "");
        ASSERT_TRUE(c.server->ReceiveCommand(line));
        EXPECT_STREQ(line, "NOOP");
    }
    EXPECT_EQ(Read("spool/alice/1.eml"), text);
    {
        // The client goes away in the middle of its literal: no mail, no UID used.
        CLoopbackConnection c;
        ASSERT_NE(c.server, nullptr);
        c.Send(text.substr(0, 10));
        ::shutdown(c.client, SHUT_WR);
        CIMAP4IncomingMail incoming(mailbox);
        EXPECT_FALSE(incoming.Receive(static_cast<std::int64_t>(text.size()), FromSocket(c.server)));
    }
    // The cut-short literal used no UID, and the mailbox still holds one mail.
    EXPECT_EQ(ConfigValue("", "NextUID"), "2");
    mailbox->Update(false);
    EXPECT_EQ(mailbox->GetCount(), 1);
    mailbox->Release();
    account->Release();
}

TEST_F(StoreMailboxTest, CopyOfManyMailsTakesConsecutiveUIDsWhileTheAgentDelivers) {
    CIMAP4Account* account = Login();
    constexpr unsigned kSources = 150;
    std::vector<CIMAP4Mailbox::CopySource> sources;
    for (unsigned i = 0; i < kSources; ++i) {
        std::string rel = "spool/source" + std::to_string(i) + ".eml";
        Write(rel, Mail("copy " + std::to_string(i)));
        // Odd sources are copied with Seen and even ones with Flagged, so each UID's flags can be
        // checked against its source.
        sources.push_back({PathOf(rel).c_str(), i % 2 ? kFlagSeen : kFlagFlagged});
    }
    CIMAP4Mailbox* mailbox = CIMAP4Mailbox::Open(account, "INBOX", false);
    ASSERT_NE(mailbox, nullptr);
    // A source that is missing: nothing becomes a mail, nothing hidden stays, no UID is used.
    std::vector<CIMAP4Mailbox::CopySource> broken = sources;
    broken[7].name = PathOf("spool/missing.eml").c_str();
    std::vector<unsigned> uids;
    std::size_t failed = 0;
    // With source 7 missing, the batch fails as a whole: failed reports index 7, no UIDs are
    // returned and NextUID stays at 1.
    EXPECT_FALSE(mailbox->Copy(AT_FDCWD, broken, uids, failed));
    EXPECT_EQ(failed, 7u);
    EXPECT_TRUE(uids.empty());
    EXPECT_EQ(ConfigValue("", "NextUID"), "1");

    // The agent delivers throughout; the batch holds the account lock only to place its copies.
    std::atomic<bool> copying{true};
    std::atomic<int> delivered{0}, failures{0};
    std::thread agent([&] {
        // The agent keeps delivering until the copy is done and at least five mails are in, so
        // some deliveries happen even if the copy is quick.
        while (copying || delivered < 5) {
            if (Deliver(Box(), Mail("agent " + std::to_string(delivered.load()))) == 0) ++failures;
            else ++delivered;
        }
    });
    bool copied = mailbox->Copy(AT_FDCWD, sources, uids, failed);
    copying = false;
    agent.join();
    ASSERT_TRUE(copied);
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(uids.size(), kSources);
    for (unsigned i = 0; i < kSources; ++i) {
        // The batch places all its copies under one hold of the lock, so their UIDs are
        // consecutive, and every agent mail lies outside that range.
        EXPECT_EQ(uids[i], uids[0] + i);
        EXPECT_EQ(Read("spool/alice/" + std::to_string(uids[i]) + ".eml"), Mail("copy " + std::to_string(i)));
        EXPECT_EQ(mailbox->GetFlags(uids[i]), sources[i].flags | kFlagRecent);
    }
    mailbox->Update(false);
    std::vector<unsigned> all = UIDs(mailbox);
    ASSERT_EQ(all.size(), kSources + static_cast<unsigned>(delivered.load()));
    EXPECT_EQ(all.back(), all.size());  // no gap, no UID twice
    EXPECT_EQ(ConfigValue("", "NextUID"), std::to_string(all.size() + 1));
    for (unsigned uid : all) {
        if (uid < uids.front() || uid > uids.back()) {
            EXPECT_NE(Read("spool/alice/" + std::to_string(uid) + ".eml").find("Subject: agent"), std::string::npos);
        }
    }
    // No temporary copy file is left in the mailbox folder.
    for (const auto& entry : std::filesystem::directory_iterator(Box()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    mailbox->Release();
    account->Release();
}

// Mailbox views: each session's own sequence numbers, changes told only where the
// protocol allows, the spool monitor's news of delivered mail, many pooled mailboxes.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "StoreFixture.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/SpoolMonitorThread.h"

namespace {

using StoreViewTest = StoreTest;

// Counts what a mailbox tells its observers.
class CEventProbe : public KVL::IObserver {
public:
    void Update(KVL::CObservable*, void* data) override {
        const auto* event = static_cast<const CIMAP4MailboxEvent*>(data);
        if (event->m_nType == CIMAP4MailboxEvent::newMail) ++newMail;
        if (event->m_nType == CIMAP4MailboxEvent::expunged) ++expunged;
    }
    std::atomic<int> newMail{0};
    std::atomic<int> expunged{0};
};

// Writes a mail the way the delivery agent does, without its lock: hidden, then renamed.
void DropMail(const std::string& folder, unsigned uid, const std::string& text) {
    std::string path = folder + "/" + std::to_string(uid) + ".eml";
    FILE* file = std::fopen((path + ".tmp").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

}  // namespace

TEST_F(StoreViewTest, EachSessionKeepsItsOwnSequenceNumbers) {
    for (unsigned uid = 1; uid <= 5; ++uid) Write("spool/alice/" + std::to_string(uid) + ".eml", Mail(std::to_string(uid)));
    CIMAP4Account* account = Login();
    CIMAP4MailboxWrapper* idle = CIMAP4MailboxWrapper::Create(account, "INBOX", true);
    CIMAP4MailboxWrapper* other = CIMAP4MailboxWrapper::Create(account, "INBOX", true);
    ASSERT_TRUE(idle && other);
    ASSERT_EQ(idle->GetCount(), 5u);

    // The other session expunges UIDs 2 and 5: sequence numbers 2 and 5, told as 2 and
    // then 4 (5 moved to position 4 when 2 went).
    for (unsigned uid : {2u, 5u}) other->SetFlags(uid, kFlagDeleted);
    CIMAP4ViewChanges own;
    ASSERT_TRUE(other->Expunge(1, 0xFFFFFFFFu, own));
    EXPECT_EQ(own.expunged, (std::vector<unsigned>{2, 4}));

    EXPECT_TRUE(idle->HasChanges());
    // During FETCH, STORE or SEARCH nothing moves: the numbers stay as the client knows them.
    CIMAP4ViewChanges during;
    idle->Synchronize(false, during);
    EXPECT_TRUE(during.expunged.empty());
    EXPECT_EQ(idle->GetCount(), 5u);
    EXPECT_EQ(idle->GetUID(5), 5u);
    EXPECT_EQ(idle->GetSequenceNumber(4), 4u);
    // A new mail may be told meanwhile; it comes after every number the client knows.
    ASSERT_EQ(Deliver(Box(), Mail("six")), 6u);
    CIMAP4ViewChanges fetching;
    idle->Synchronize(false, fetching);
    EXPECT_TRUE(fetching.bExistsChanged);
    EXPECT_EQ(fetching.nExists, 6u);
    EXPECT_EQ(idle->GetUID(6), 6u);
    // At the end of another command, or in IDLE, the expunges are told: none is lost.
    bool newMail = true;
    std::vector<unsigned> expunged;
    idle->GetChanges(newMail, expunged);
    EXPECT_FALSE(newMail);
    EXPECT_EQ(expunged, (std::vector<unsigned>{2, 4}));
    EXPECT_EQ(idle->GetUIDs(), (std::vector<unsigned>{1, 3, 4, 6}));
    EXPECT_FALSE(idle->HasChanges());
    // A lower UID that shows up late has no place among the numbers: it is not told.
    Write("spool/alice/2.eml", Mail("late"));
    EXPECT_FALSE(idle->HasChanges());

    // Flags another session stores are told; the session's own are not told back.
    other->SetFlags(3, kFlagSeen | kFlagFlagged);
    ASSERT_TRUE(other->SaveFlags());
    CIMAP4ViewChanges flags;
    idle->Synchronize(true, flags);
    ASSERT_EQ(flags.flagChanges.size(), 1u);
    EXPECT_EQ(flags.flagChanges[0].first, 2u);
    std::string text;
    flags.Format(text);
    EXPECT_NE(text.find("* 2 FETCH (FLAGS (\\Flagged \\Seen))\r\n"), std::string::npos);
    CIMAP4ViewChanges back;
    other->Synchronize(true, back);
    EXPECT_TRUE(back.flagChanges.empty());
    delete idle;
    delete other;
    EXPECT_EQ(CIMAP4Mailbox::GetPoolCount(), 0);
    account->Release();
}

TEST_F(StoreViewTest, RecentIsTakenBySelectAndKeptByExamine) {
    Write("spool/alice/1.eml", Mail("one"));
    CIMAP4Account* account = Login();
    CIMAP4MailboxWrapper* examine = CIMAP4MailboxWrapper::Create(account, "INBOX", false);
    ASSERT_NE(examine, nullptr);
    EXPECT_EQ(examine->GetMailbox()->GetRecent(), 1);
    EXPECT_EQ(examine->GetFirstUnseen(), 1u);
    delete examine;
    CIMAP4MailboxWrapper* select = CIMAP4MailboxWrapper::Create(account, "INBOX", true);
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->GetMailbox()->GetRecent(), 0);  // EXAMINE kept it, SELECT takes it
    ASSERT_EQ(Deliver(Box(), Mail("two")), 2u);
    CIMAP4ViewChanges changes;
    select->Synchronize(true, changes);
    EXPECT_EQ(changes.nExists, 2u);
    EXPECT_TRUE(changes.bRecentChanged);
    EXPECT_EQ(changes.nRecent, 1u);  // the new one
    EXPECT_EQ(select->GetMailbox()->GetFlags(1) & kFlagRecent, 0u);
    delete select;
    account->Release();
}

TEST_F(StoreViewTest, DeliveredMailReachesOpenViewsThroughTheSpoolMonitor) {
    CIMAP4Account* account = Login();
    MakeFolder("spool/alice/Sent");
    CSpoolMonitorThread monitor(&KVL::GetConfig());
    ASSERT_TRUE(monitor.Watch());
    ASSERT_TRUE(monitor.Start());
    CIMAP4MailboxWrapper* inbox = CIMAP4MailboxWrapper::Create(account, "INBOX", true);
    CIMAP4MailboxWrapper* sent = CIMAP4MailboxWrapper::Create(account, "Sent", true);
    ASSERT_TRUE(inbox && sent);
    CEventProbe inboxProbe, sentProbe;
    inbox->GetMailbox()->AddObserver(&inboxProbe);
    sent->GetMailbox()->AddObserver(&sentProbe);

    // The delivery agent writes "N.eml.tmp" and renames it: that is a new mail.
    ASSERT_EQ(Deliver(Box(), Mail("delivered")), 1u);
    EXPECT_TRUE(WaitFor([&] { return inboxProbe.newMail > 0; }, 2000));
    EXPECT_TRUE(inbox->HasChanges());
    CIMAP4ViewChanges changes;
    inbox->Synchronize(true, changes);
    EXPECT_EQ(changes.nExists, 1u);
    // A mail in the folder Sent tells Sent only; hidden and other files tell no one.
    DropMail(Box("Sent"), 4, Mail("sent"));
    EXPECT_TRUE(WaitFor([&] { return sentProbe.newMail > 0; }, 2000));
    Write("spool/alice/Sent/notes.EML", "x");
    Write("spool/alice/Sent/9.eml.tmp", "x");
    MakeFolder("spool/alice/Sent/Sub");
    ASSERT_EQ(Deliver(Box(), Mail("again")), 2u);
    EXPECT_TRUE(WaitFor([&] { return inboxProbe.newMail > 1; }, 2000));
    EXPECT_EQ(sentProbe.newMail, 1);

    inbox->GetMailbox()->RemoveObserver(&inboxProbe);
    sent->GetMailbox()->RemoveObserver(&sentProbe);
    delete inbox;
    delete sent;
    // Without a session nobody is told and nothing is pooled.
    account->Release();
    ASSERT_EQ(Deliver(Box(), Mail("nobody")), 3u);
    EXPECT_FALSE(monitor.AnnounceMail(Box("3.eml").c_str()));
    EXPECT_TRUE(monitor.Stop());
    EXPECT_EQ(CIMAP4Mailbox::GetPoolCount(), 0);
}

TEST_F(StoreViewTest, TwoHundredPooledMailboxesAllSeeTheirMail) {
    // More mailboxes than one user may have change watches: the store keeps none per
    // mailbox; the spool monitor's one watch and the folder times serve them all.
    constexpr int kMailboxes = 200;
    CIMAP4Account* account = Login();
    CSpoolMonitorThread monitor(&KVL::GetConfig());
    std::vector<std::unique_ptr<CIMAP4MailboxWrapper>> views;
    std::vector<std::unique_ptr<CEventProbe>> probes;
    for (int i = 0; i < kMailboxes; ++i) {
        std::string name = "Box" + std::to_string(i);
        ASSERT_EQ(account->CreateMailbox(name.c_str()), CIMAP4Account::resultOk);
        views.emplace_back(CIMAP4MailboxWrapper::Create(account, name.c_str(), true));
        ASSERT_NE(views.back(), nullptr) << name;
        probes.emplace_back(new CEventProbe);
        views.back()->GetMailbox()->AddObserver(probes.back().get());
    }
    ASSERT_EQ(CIMAP4Mailbox::GetPoolCount(), kMailboxes);
    ASSERT_TRUE(monitor.Watch());
    ASSERT_TRUE(monitor.Start());
    for (int i = 0; i < kMailboxes; ++i) DropMail(Box("Box" + std::to_string(i)), 1, Mail(std::to_string(i)));
    for (int i = 0; i < kMailboxes; ++i) {
        EXPECT_TRUE(WaitFor([&] { return probes[i]->newMail > 0; }, 10000)) << i;
        CIMAP4ViewChanges changes;
        views[i]->Synchronize(true, changes);
        EXPECT_EQ(changes.nExists, 1u) << i;
    }
    EXPECT_TRUE(monitor.Stop());
    // Without any notice at all, the folder time alone shows a second mail to every view.
    for (int i = 0; i < kMailboxes; ++i) DropMail(Box("Box" + std::to_string(i)), 2, Mail("second"));
    for (int i = 0; i < kMailboxes; ++i) {
        CIMAP4ViewChanges changes;
        views[i]->Synchronize(true, changes);
        EXPECT_EQ(changes.nExists, 2u) << i;
        views[i]->GetMailbox()->RemoveObserver(probes[i].get());
    }
    views.clear();
    account->Release();
}

TEST_F(StoreViewTest, AViewInStepIsToldEveryLaterChangeOnce) {
    for (unsigned uid = 1; uid <= 4; ++uid) Write("spool/alice/" + std::to_string(uid) + ".eml", Mail(std::to_string(uid)));
    CIMAP4Account* account = Login();
    std::unique_ptr<CIMAP4MailboxWrapper> view(CIMAP4MailboxWrapper::Create(account, "INBOX", true));
    std::unique_ptr<CIMAP4MailboxWrapper> other(CIMAP4MailboxWrapper::Create(account, "INBOX", true));
    ASSERT_TRUE(view && other);
    auto sync = [&](bool allowExpunge) {
        CIMAP4ViewChanges changes;
        view->Synchronize(allowExpunge, changes);
        std::string text;
        changes.Format(text);
        return text;
    };
    EXPECT_EQ(sync(true), "");
    EXPECT_FALSE(view->HasChanges());
    struct Case {
        const char* what;
        std::function<void()> change;
        bool allowExpunge;
        const char* told;
    };
    const Case cases[] = {
        // Flags another session set, not yet saved (so the folder did not change).
        {"flags in memory", [&] { other->SetFlags(2, kFlagFlagged); }, true, "* 2 FETCH (FLAGS (\\Flagged))\r\n"},
        // The session's own flags are known to its client.
        {"own flags", [&] { view->SetFlags(3, kFlagSeen); }, true, ""},
        // An expunge held back during FETCH is told at the next chance, though nothing
        // changed in between.
        {"expunge during FETCH",
         [&] {
             other->SetFlags(1, kFlagDeleted);
             CIMAP4ViewChanges ignored;
             ASSERT_TRUE(other->Expunge(1, 1, ignored));
         },
         false, ""},
        {"held-back expunge", [] {}, true, "* 1 EXPUNGE\r\n"},
        // Mail that the delivery agent adds while another session expunges.
        {"expunge and delivery",
         [&] {
             other->SetFlags(3, kFlagDeleted);
             ASSERT_EQ(Deliver(Box(), Mail("five")), 5u);
             CIMAP4ViewChanges ignored;
             ASSERT_TRUE(other->Expunge(1, 0xFFFFFFFFu, ignored));
             ASSERT_EQ(Deliver(Box(), Mail("six")), 6u);
         },
         // (5 lost \Recent at the expunging session's look, which saw it first)
         true, "* 2 EXPUNGE\r\n* 4 EXISTS\r\n* 1 RECENT\r\n"},
        {"nothing", [] {}, true, ""},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(view->HasChanges(), *c.told != '\0' || !c.allowExpunge) << c.what;
        EXPECT_EQ(sync(c.allowExpunge), c.told) << c.what;
        EXPECT_FALSE(c.allowExpunge && view->HasChanges()) << c.what;
    }
    EXPECT_EQ(view->GetUIDs(), (std::vector<unsigned>{2, 4, 5, 6}));
    EXPECT_EQ(view->GetSequenceNumber(5), 3u);
    view.reset();
    other.reset();
    account->Release();
}

TEST_F(StoreViewTest, FlagsOfNewMailsSurviveUpdatesRacingThemAndARestart) {
    // Updates read the folder without the account lock; mails this store adds meanwhile
    // keep the flags they were given.
    Write("spool/source.eml", Mail("source"));
    CIMAP4Account* account = Login();
    std::unique_ptr<CIMAP4MailboxWrapper> reader(CIMAP4MailboxWrapper::Create(account, "INBOX", true));
    std::unique_ptr<CIMAP4MailboxWrapper> writer(CIMAP4MailboxWrapper::Create(account, "INBOX", true));
    ASSERT_TRUE(reader && writer);
    constexpr int kMails = 60;
    std::atomic<bool> done{false};
    std::thread updater([&] {
        while (!done) {
            CIMAP4ViewChanges changes;
            reader->Synchronize(true, changes);
        }
    });
    std::thread agent([&] {
        for (int i = 0; i < kMails; ++i) EXPECT_NE(Deliver(Box(), Mail("agent " + std::to_string(i))), 0u);
    });
    std::vector<unsigned> copies;
    for (int i = 0; i < kMails; ++i) {
        unsigned uid = writer->Copy(PathOf("spool/source.eml").c_str(), kFlagFlagged | kFlagAnswered);
        ASSERT_NE(uid, 0u);
        copies.push_back(uid);
        // As a session does at the end of each command: an EXPUNGE removes only the
        // mails the mailbox has found, and the racing updater may not have looked yet.
        CIMAP4ViewChanges told;
        writer->Synchronize(true, told);
        if (i % 10 == 9) {
            // Some go again: their flags go with them, no one else's.
            writer->SetFlags(copies[copies.size() - 2], kFlagDeleted);
            CIMAP4ViewChanges changes;
            ASSERT_TRUE(writer->Expunge(1, 0xFFFFFFFFu, changes));
            copies.erase(copies.end() - 2);
        }
    }
    agent.join();
    done = true;
    updater.join();
    reader.reset();
    writer.reset();
    ASSERT_EQ(CIMAP4Mailbox::GetPoolCount(), 0);  // the flags are saved as the last view goes

    CIMAP4Mailbox* mailbox = CIMAP4Mailbox::Open(account, "INBOX", true);
    ASSERT_NE(mailbox, nullptr);
    std::vector<unsigned> uids;
    mailbox->GetUIDs(uids);
    EXPECT_EQ(uids.size(), copies.size() + kMails);
    for (unsigned uid : copies) {
        EXPECT_TRUE(mailbox->HasUID(uid)) << uid;
        EXPECT_EQ(mailbox->GetFlags(uid) & ~kFlagRecent, kFlagFlagged | kFlagAnswered) << uid;
    }
    mailbox->Release();
    account->Release();
}

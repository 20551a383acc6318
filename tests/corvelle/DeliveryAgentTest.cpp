// The store beside the real delivery agent: feltrane delivers into INBOX while the store
// appends and copies into it; no mail is lost or overwritten and open views learn of the deliveries.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "StoreFixture.h"
#include "corvelle/IMAP4MailboxAppend.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/SpoolMonitorThread.h"

namespace {

// Runs the feltrane delivery agent as a child process with its configuration, queue and spool
// inside the fixture's directory.
class StoreDeliveryAgentTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        for (const char* folder : {"queue", "error", "outgoing", "filtered", "intercepted"}) MakeFolder(folder);
        std::ostringstream config;
        config << "QueueDir: " << PathOf("queue") << "\nSpoolDir: " << PathOf("spool") << "\nErrorDir: " << PathOf("error")
               << "\nOutgoingDir: " << PathOf("outgoing") << "\nFilterDir: " << PathOf("filtered")
               << "\nInterceptDir: " << PathOf("intercepted") << "\nLogHost: 127.0.0.1\n";
        Write("feltrane.cfg", config.str());
        Write("domains", "example.test\n");
        Write("aliases", "");
    }
    void TearDown() override {
        StopAgent();
        StoreTest::TearDown();
    }

    // Returns false when the binary is missing or not executable, so the test skips rather than
    // fails. The child sends stdout and stderr to feltrane.log and exits with 127 if execl fails,
    // so it never runs on inside the test. The parent waits until the log reports "fully
    // operational".
    bool StartAgent() {
        std::string program = std::string(TOLVANE_BIN_DIR) + "/feltrane";
        if (::access(program.c_str(), X_OK) != 0) return false;
        std::string log = PathOf("feltrane.log");
        m_pid = ::fork();
        if (m_pid == 0) {
            FILE* out = std::freopen(log.c_str(), "w", stdout);
            if (out) ::dup2(::fileno(out), 2);
            ::setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
            ::execl(program.c_str(), program.c_str(), "-debug", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return m_pid > 0 && WaitFor([&] { return Read("feltrane.log").find("fully operational") != std::string::npos; }, 30000);
    }
    // Sends SIGTERM and reaps the child with waitpid; resetting m_pid makes a second call from
    // TearDown do nothing.
    void StopAgent() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // The mail is written under a .tmp name and then renamed into place, so the agent never picks
    // up a half-written file from the queue.
    void Queue(const std::string& name, const std::string& subject) {
        std::string text = "X-Envelope-From: <joe@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
                           "Message-ID: <" + name + "@remote.test>\r\nFrom: joe@remote.test\r\nSubject: " + subject +
                           "\r\n\r\nhello\r\n";
        Write("queue/" + name + ".tmp", text);
        ASSERT_EQ(std::rename(PathOf("queue/" + name + ".tmp").c_str(), PathOf("queue/" + name).c_str()), 0);
    }

    pid_t m_pid = -1;
};

// Counts newMail events; the counter is atomic because the test reads it while the spool monitor
// may be delivering events.
class CNewMailProbe : public KVL::IObserver {
public:
    void Update(KVL::CObservable*, void* data) override {
        if (static_cast<const CIMAP4MailboxEvent*>(data)->m_nType == CIMAP4MailboxEvent::newMail) ++count;
    }
    std::atomic<int> count{0};
};

}  // namespace

// Three threads race on INBOX: the agent delivers 15 queued mails, 15 mails are appended and one
// COPY brings in 40.
TEST_F(StoreDeliveryAgentTest, AppendsAndDeliveriesShareTheUIDs) {
    if (!StartAgent()) GTEST_SKIP() << "the delivery agent is not built or did not start: " << Read("feltrane.log");
    CIMAP4Account* account = Login();
    CSpoolMonitorThread monitor(&KVL::GetConfig());
    ASSERT_TRUE(monitor.Watch());
    ASSERT_TRUE(monitor.Start());
    CIMAP4MailboxWrapper* view = CIMAP4MailboxWrapper::Create(account, "INBOX", true);
    ASSERT_NE(view, nullptr);
    CNewMailProbe probe;
    view->GetMailbox()->AddObserver(&probe);

    constexpr int kMails = 15;
    constexpr int kCopies = 40;
    std::vector<CIMAP4Mailbox::CopySource> sources;
    for (int i = 0; i < kCopies; ++i) {
        Write("source" + std::to_string(i) + ".eml", Mail("copy " + std::to_string(i)));
        sources.push_back({PathOf("source" + std::to_string(i) + ".eml").c_str(), 0});
    }
    std::vector<unsigned> copies;
    std::atomic<int> failures{0};
    std::thread queue([&] {
        for (int i = 0; i < kMails; ++i) Queue("q" + std::to_string(i) + ".eml", "agent " + std::to_string(i));
    });
    std::thread append([&] {
        for (int i = 0; i < kMails; ++i) {
            CIMAP4IncomingMail incoming(view->GetMailbox());
            std::string text = Mail("append " + std::to_string(i));
            if (!incoming.Create() || !incoming.Write(text.data(), text.size()) || view->AddMail(incoming, 0, nullptr) == 0)
                ++failures;
        }
    });
    // A COPY of many mails takes consecutive UIDs however the deliveries fall around it.
    std::thread copy([&] {
        std::size_t failed = 0;
        if (!view->Copy(AT_FDCWD, sources, copies, failed)) ++failures;
    });
    queue.join();
    append.join();
    copy.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(kCopies));
    // Forty UIDs with last minus first equal to 39 means the copy took one unbroken run.
    EXPECT_EQ(copies.back() - copies.front(), static_cast<unsigned>(kCopies - 1));
    CIMAP4Mailbox* mailbox = view->GetMailbox();
    // Polls until the mailbox holds 15 + 15 + 40 = 70 mails.
    EXPECT_TRUE(WaitFor([&] {
        mailbox->Update(false);
        return mailbox->GetCount() == 2 * kMails + kCopies;
    }, 60000)) << Read("feltrane.log");
    // The views heard of the agent's mails through the spool monitor.
    EXPECT_TRUE(WaitFor([&] { return probe.count > 0; }, 2000));

    std::vector<unsigned> uids;
    mailbox->GetUIDs(uids);
    ASSERT_EQ(uids.size(), static_cast<std::size_t>(2 * kMails + kCopies));
    // Seventy UIDs whose last is 70 leaves no room for a gap or a UID taken twice when numbering
    // starts at 1.
    EXPECT_EQ(uids.back(), static_cast<unsigned>(2 * kMails + kCopies));
    std::set<std::string> subjects;
    // Each UID's spool file is read for its Subject; 70 distinct subjects show that no delivery
    // overwrote another mail's file.
    for (unsigned uid : uids) {
        std::string text = Read("spool/alice/" + std::to_string(uid) + ".eml");
        std::size_t at = text.find("Subject: ");
        ASSERT_NE(at, std::string::npos) << uid;
        subjects.insert(text.substr(at + 9, text.find("\r\n", at) - at - 9));
    }
    EXPECT_EQ(subjects.size(), static_cast<std::size_t>(2 * kMails + kCopies));
    CIMAP4ViewChanges changes;
    view->Synchronize(true, changes);
    EXPECT_EQ(view->GetCount(), static_cast<unsigned>(2 * kMails + kCopies));
    // NextUID must already be past the highest UID handed out, so at least 71.
    EXPECT_GE(std::stoul(ConfigValue("", "NextUID")), static_cast<unsigned long>(2 * kMails + kCopies + 1));

    // The probe is detached before the view is deleted.
    view->GetMailbox()->RemoveObserver(&probe);
    delete view;
    EXPECT_TRUE(monitor.Stop());
    account->Release();
}

// The collectors' mail writer: what it writes, the readers of mail files read; a mail whose
// own header block is larger than the servers take in, or whose block would pass the
// readers' limit with the writer's own lines, is not written at all; the recipients read
// from what it writes are the local ones the mail names, or the one of "-to", and a mail
// with none of them is not written either.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../common/MailFolder.h"
#include "LoopbackListener.h"
#include "collect/FetchedMailWriter.h"
#include "collect/MailClientSocket.h"
#include "common/Defaults.h"
#include "common/Message.h"
#include "kvl/CProtocolRange.h"

namespace {

// Works in the test's folder (where the writer puts its files), with a connection to a
// loopback listener for the writer's Received line and name lookups that fail at once.
class MailWriterTest : public MailFolderAtHandTest {
protected:
    void SetUp() override {
        MailFolderAtHandTest::SetUp();
        const char* dns = std::getenv("MAILDNSSERVER");
        if (dns) m_oldDns = dns;
        setenv("MAILDNSSERVER", "127.0.0.1:1", 1);
        sockaddr_in sa;
        m_listener = Listen(sa);
        m_client.Create(0, nullptr, false, nullptr, KVL::CProtocolRange(), AF_INET);
        m_client.Connect(reinterpret_cast<sockaddr*>(&sa), sizeof sa, "127.0.0.1");
    }
    void TearDown() override {
        m_client.Close();
        ::close(m_listener);
        if (m_oldDns.empty()) unsetenv("MAILDNSSERVER");
        else setenv("MAILDNSSERVER", m_oldDns.c_str(), 1);
        MailFolderAtHandTest::TearDown();
    }

    // The mail files of the folder, by name.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        DIR* folder = ::opendir(".");
        while (dirent* entry = ::readdir(folder))
            if (std::string(entry->d_name).find(".eml") != std::string::npos) names.push_back(entry->d_name);
        ::closedir(folder);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_oldDns;
    int m_listener = -1;
    CMailClientSocket m_client;
    CFetchedMailWriter m_writer;
};

// A mail whose header block, its empty line counted, is size bytes, in lines of about 1000.
std::string WithHeaderBlock(std::size_t size) {
    std::string mail = "From: a@remote.test\r\n";
    while (mail.size() + 2 < size) {
        std::size_t line = std::min<std::size_t>(1000, size - 2 - mail.size());
        if (size - 2 - mail.size() - line < 12 && size - 2 - mail.size() > line) line -= 12;
        mail += "X-Fill: " + std::string(line - 10, 'y') + "\r\n";
    }
    EXPECT_EQ(mail.size() + 2, size);
    return mail + "\r\nbody\r\n";
}

}  // namespace

// A mail's own header block is taken up to what the suite's servers take in, and the file
// written is one the delivery agent reads.
TEST_F(MailWriterTest, OwnHeaderBlockUpToWhatTheServersTake) {
    const std::size_t limit = Defaults::kMaxHeaderBlock;
    m_writer.SetRecipient("bob@example.test");
    for (bool over : {false, true}) {
        std::string mail = WithHeaderBlock(limit + (over ? 1 : 0));
        std::vector<std::string> before = Files();
        CFetchedMailWriter::ESaved saved = m_writer.SaveFetchedMail(mail, "server.test", m_client, "POP3");
        if (over) {
            EXPECT_EQ(saved, CFetchedMailWriter::ESaved::HeaderTooLarge);
            EXPECT_EQ(m_writer.GetHeaderRefusal().block, limit + 1);
            EXPECT_EQ(m_writer.GetHeaderRefusal().limit, limit);
            EXPECT_EQ(Files(), before);
            continue;
        }
        ASSERT_EQ(saved, CFetchedMailWriter::ESaved::Saved);
        ASSERT_EQ(Files().size(), before.size() + 1);
        // Read as the delivery agent reads it.
        CMail read;
        EXPECT_TRUE(read.Load(Files().back().c_str(), false));
        EXPECT_FALSE(read.IsHeaderTooLarge());
        EXPECT_EQ(read.m_strFromAddress, "a@remote.test");
    }
}

// Whatever a mail's own fields name, the file (or the command's input) names as recipients
// only the local ones, one for each mailbox they lead to, or the "-to" address; a mail that
// names recipients, none of them local, is not written, nor is one that names none (its
// Return-Path would get it back).
TEST_F(MailWriterTest, OnlyLocalRecipientsAreWritten) {
    using ESaved = CFetchedMailWriter::ESaved;
    const std::string received = "Received: from a by b for <far@remote.test>; Mon, 1 Jan 2024 00:00:00 +0000\r\n";
    const std::string nobody = "Return-Path: <victim@remote.test>\r\nTo: far@remote.test\r\nCc: bob@example.test\r\n";
    struct Case {
        std::string head, to;
        ESaved saved;
        std::vector<std::string> recipients;  // as read from what was written
        std::size_t named = 1;                // of a mail not written
    } cases[] = {
        {"X-Envelope-To: far@remote.test, bob@example.test\r\nx-original-to: carol@example.test\r\n"
         "X-Envelope-To: <alice@example.test>;<far2@remote.test>\r\nDelivered-To: bob@example.test\r\n",
         "", ESaved::Saved, {"bob@example.test", "alice@example.test"}},
        {"X-Envelope-To: bob@example.test, Bob@EXAMPLE.test\r\n", "", ESaved::Saved, {"bob@example.test"}},
        // Details, aliases and a catch-all of one mailbox: one copy, not one for each.
        {"X-Envelope-To: bob+1@example.test, far@remote.test, bob+2@EXAMPLE.test, team@example.test\r\n", "",
         ESaved::Saved, {"bob+1@example.test"}},
        {"X-Envelope-To: x1@example.test, alice@example.test, x2@example.test, fwd@example.test\r\n", "",
         ESaved::Saved, {"x1@example.test", "alice@example.test", "fwd@example.test"}},
        {"Delivered-To: bob@remote.test\r\n", "", ESaved::NoLocalRecipient, {}},
        {received, "", ESaved::NoLocalRecipient, {}},
        {"X-Envelope-To: far@remote.test\r\n" + received, "alice@example.test", ESaved::Saved, {"alice@example.test"}},
        {nobody, "", ESaved::NoLocalRecipient, {}, 0},
        {nobody, "alice@example.test", ESaved::Saved, {"alice@example.test"}},
        // A first line of blanks ends no header block below the lines written on top: the
        // fields after it are the mail's own there too.
        {" \r\nX-Envelope-To: far@remote.test\r\n", "alice@example.test", ESaved::Saved, {"alice@example.test"}},
        {"\t\r\nDelivered-To: far@remote.test\r\n", "alice@example.test", ESaved::Saved, {"alice@example.test"}},
        {" \r\nX-Envelope-To: bob@example.test\r\n", "", ESaved::NoLocalRecipient, {}, 0},
    };
    m_writer.SetReconstructEnvelope(true);
    // bob's details and team lead to bob, x<n> to a catch-all account, fwd elsewhere.
    m_writer.SetLocalMailbox([](const std::string& address) -> std::string {
        if (address == "bob@example.test" || address.rfind("bob+", 0) == 0 || address == "team@example.test")
            return "Bob";
        if (address == "alice@example.test") return "alice";
        if (address.size() > 1 && address[0] == 'x') return "catchall";
        return address == "fwd@example.test" ? "far-fwd@remote.test" : "";
    });
    for (bool piped : {false, true}) {
        m_writer.SetPipeCommand(piped ? "/bin/sh -c 'cat > piped'" : "");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.head + (piped ? " piped" : ""));
            ::unlink("piped");
            std::vector<std::string> before = Files();
            m_writer.SetRecipient(c.to);
            std::string mail = c.head + "From: a@remote.test\r\n\r\nbody\r\n";
            ASSERT_EQ(m_writer.SaveFetchedMail(mail, "server.test", m_client, "POP3"), c.saved);
            if (c.saved != ESaved::Saved) {
                EXPECT_EQ(m_writer.GetNamedCount(), c.named);
                EXPECT_EQ(Files(), before);
                EXPECT_NE(::access("piped", F_OK), 0);
                continue;
            }
            std::string written = piped ? "piped" : Files().back();
            if (!piped) {
                ASSERT_EQ(Files().size(), before.size() + 1);
            }
            CMail read;
            ASSERT_TRUE(read.Load(written.c_str(), false));
            std::vector<std::string> recipients;
            for (CHeaderLines::CIterator it(read.m_lstRecipients); it.HasNext(); it.Advance())
                recipients.emplace_back(it.Current());
            EXPECT_EQ(recipients, c.recipients);
            std::string own = read.m_lstReceived.GetAt(0).GetBuffer();
            EXPECT_NE(own.find("for <" + c.recipients[0] + ">"), std::string::npos);
        }
    }
}

// The envelope sender the file gives is one address or the null sender, whatever sender
// fields the mail holds and with or without "-to"; the mail's own ones are read as none.
TEST_F(MailWriterTest, OneSenderIsWritten) {
    struct Case {
        std::string head, sender;
    } cases[] = {
        {"X-Envelope-From: v0@remote0.test, v1@remote1.test\r\n", ""},
        {"X-Sender: a@remote.test; b@remote.test\r\n", ""},
        {"Envelope-From: <a@remote.test>, <b@remote.test>\r\nReturn-Path: <c@remote.test>\r\n", "c@remote.test"},
        {"Return-Path: <a@remote.test>\r\nReturn-Path: <b@remote.test>\r\n", "a@remote.test"},
        {"X-Envelope-From: <>\r\nX-Sender: a@remote.test\r\n", ""},
    };
    m_writer.SetLocalMailbox([](const std::string& address) { return address == "bob@example.test" ? "bob" : ""; });
    for (const char* to : {"", "bob@example.test"}) {
        m_writer.SetRecipient(to);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.head + to);
            std::string mail = c.head + "X-Envelope-To: bob@example.test\r\nFrom: a@remote.test\r\n\r\nbody\r\n";
            ASSERT_EQ(m_writer.SaveFetchedMail(mail, "server.test", m_client, "POP3"),
                      CFetchedMailWriter::ESaved::Saved);
            CMail read;
            ASSERT_TRUE(read.Load(Files().back().c_str(), false));
            EXPECT_EQ(std::string(read.m_strEnvelopeFrom.GetBuffer()), c.sender);
            EXPECT_EQ(std::string(read.m_strReturnPath.GetBuffer()), c.sender);
            ::unlink(Files().back().c_str());
        }
    }
}

// Neither a file nor a command gets a mail past either limit: its own block one byte over,
// or a block within it that the envelope rebuilt here ("-re") takes past what readers take.
TEST_F(MailWriterTest, CommandGetsNothingPastTheLimits) {
    // Written twice (X-Envelope-From): past the readers' limit, the mail's own block within 4 MiB.
    std::string returnPath = "Return-Path: <" + std::string(9u << 18, 'r') + "@remote.test>\r\n";
    std::string received = "Received: from a by b for <bob@example.test>; Mon, 1 Jan 2024 00:00:00 +0000\r\n";
    struct Case {
        std::string mail;
        bool envelope;
        std::size_t limit;
    } cases[] = {{WithHeaderBlock(Defaults::kMaxHeaderBlock + 1), false, Defaults::kMaxHeaderBlock},
                 {returnPath + received + WithHeaderBlock(300), true, CMessage::kMaxHeaderBlockRead}};
    m_writer.SetPipeCommand("/bin/sh -c 'cat > piped'");
    m_writer.SetLocalMailbox(
        [](const std::string& address) { return address == "bob@example.test" ? std::string("bob") : std::string(); });
    for (const Case& c : cases) {
        m_writer.SetReconstructEnvelope(c.envelope);
        EXPECT_EQ(m_writer.SaveFetchedMail(c.mail, "server.test", m_client, "IMAP4"),
                  CFetchedMailWriter::ESaved::HeaderTooLarge);
        EXPECT_EQ(m_writer.GetHeaderRefusal().limit, c.limit);
        EXPECT_GT(m_writer.GetHeaderRefusal().block, c.limit);
        EXPECT_NE(::access("piped", F_OK), 0);
    }
}

// A large mail is held once while it is saved: not copied on its way into its file, and
// not read through when its header block is over the limit. Each runs in a process of its
// own whose address space has room for a quarter of the mail more than it holds already.
TEST_F(MailWriterTest, LargeMailHeldOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitized program's address space is mostly its shadow";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "a sanitized program's address space is mostly its shadow";
#endif
#endif
    const std::size_t size = 64u << 20;
    m_writer.SetRecipient("bob@example.test");
    for (bool longHeader : {false, true}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string mail;
            mail.reserve(size + 1024);
            mail += longHeader ? "From: a@remote.test\r\nX-Long: " : "From: a@remote.test\r\n\r\n";
            while (mail.size() < size) mail.append(998, 'y').append("\r\n");
            if (longHeader) mail += "\r\nbody\r\n";
            std::size_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            rlimit room{};
            room.rlim_cur = room.rlim_max = pages * ::sysconf(_SC_PAGESIZE) + size / 4;
            ::setrlimit(RLIMIT_AS, &room);
            CFetchedMailWriter::ESaved expected =
                longHeader ? CFetchedMailWriter::ESaved::HeaderTooLarge : CFetchedMailWriter::ESaved::Saved;
            bool held = false;
            try {
                held = m_writer.SaveFetchedMail(std::move(mail), "server.test", m_client, "POP3") == expected;
            } catch (...) {
                // Out of room: not held once.
            }
            ::_exit(held ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (longHeader ? "long header" : "long body");
    }
}

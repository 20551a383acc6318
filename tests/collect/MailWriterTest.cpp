// The collectors' mail writer: what it writes, the readers of mail files read; a mail whose
// header block would pass their limit with the writer's own lines is not written at all.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/MailFolder.h"
#include "LoopbackListener.h"
#include "collect/FetchedMailWriter.h"
#include "collect/MailClientSocket.h"
#include "kvl/CProtocolRange.h"

namespace {

// Works in the test's folder (where the writer puts its files), with a connection to a
// loopback listener for the writer's Received line and name lookups that fail at once.
class MailWriterTest : public MailFolderTest {
protected:
    void SetUp() override {
        MailFolderTest::SetUp();
        ASSERT_NE(::getcwd(m_cwd, sizeof m_cwd), nullptr);
        ASSERT_EQ(::chdir(m_dir.c_str()), 0);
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
        EXPECT_EQ(::chdir(m_cwd), 0);
        MailFolderTest::TearDown();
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

    // What the writer puts on top of a mail: its header block as written less the mail's.
    std::size_t OwnLines() {
        const std::string small = "From: a@remote.test\r\n\r\nbody\r\n";
        std::vector<std::string> before = Files();
        EXPECT_EQ(m_writer.SaveFetchedMail(small, "server.test", m_client, "POP3"),
                  CFetchedMailWriter::ESaved::Saved);
        std::string written = Read(Files().back());
        EXPECT_EQ(Files().size(), before.size() + 1);
        return written.find("\r\n\r\n") + 4 - small.find("\r\n\r\n") - 4;
    }

    char m_cwd[4096];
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

TEST_F(MailWriterTest, HeaderBlockAsWrittenWithinWhatTheReadersTake) {
    const std::size_t limit = CMessage::kMaxHeaderBlockRead;
    for (bool over : {false, true}) {
        std::string mail = WithHeaderBlock(limit - OwnLines() + (over ? 1 : 0));
        std::vector<std::string> before = Files();
        CFetchedMailWriter::ESaved saved = m_writer.SaveFetchedMail(mail, "server.test", m_client, "POP3");
        if (over) {
            EXPECT_EQ(saved, CFetchedMailWriter::ESaved::HeaderTooLarge);
            EXPECT_EQ(m_writer.GetRefusedHeaderBlock(), limit + 1);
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

// The same holds for what a command is handed: nothing at all past the limit.
TEST_F(MailWriterTest, CommandGetsNothingPastTheLimit) {
    std::size_t own = OwnLines();
    m_writer.SetPipeCommand("/bin/sh -c 'cat > piped'");
    std::string mail = WithHeaderBlock(CMessage::kMaxHeaderBlockRead - own + 1);
    EXPECT_EQ(m_writer.SaveFetchedMail(mail, "server.test", m_client, "IMAP4"),
              CFetchedMailWriter::ESaved::HeaderTooLarge);
    EXPECT_NE(::access("piped", F_OK), 0);
}

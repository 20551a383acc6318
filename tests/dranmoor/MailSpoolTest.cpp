// The receive spool of DATA: small mails stay in the session's buffer, large ones go on to
// a temporary file, and either way the mail reads the same.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/MailFolder.h"
#include "dranmoor/MailSpool.h"

namespace {

class MailSpoolTest : public MailFolderTest {
protected:
    void TearDown() override {
        DIR* dir = opendir(m_dir.c_str());
        ASSERT_NE(dir, nullptr);
        int entries = 0;
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++entries;
        closedir(dir);
        EXPECT_EQ(entries, 0) << "the spool left a file behind";
        MailFolderTest::TearDown();
    }

    // Receives text in pieces of 1000 bytes, as the reader hands them over; returns the
    // body the mail read from it.
    std::string Receive(std::vector<char>& buffer, const std::string& text, bool* onDisk) {
        CMailSpool spool(buffer);
        for (std::size_t at = 0; at < text.size(); at += 1000)
            spool.WriteData(text.data() + at, static_cast<int>(std::min<std::size_t>(1000, text.size() - at)));
        *onDisk = spool.IsOnDisk();
        CMail mail;
        EXPECT_TRUE(spool.Load(mail));
        EXPECT_EQ(std::string(mail.m_strSubject.GetBuffer()), "spooled");
        if (*onDisk) {
            // A mail on disk is not read into memory until a check asks for its body,
            // and its copies are written from the file.
            EXPECT_EQ(mail.m_body.GetSize(), 0);
            EXPECT_TRUE(mail.IsBodyInFile());
            std::string copied = WrittenBody(mail);
            EXPECT_TRUE(mail.LoadBody());
            EXPECT_EQ(copied, Body(mail));
        }
        return Body(mail);
    }

    static std::string Body(const CMail& mail) {
        return std::string(reinterpret_cast<const char*>(mail.m_body.GetData()),
                           static_cast<std::size_t>(mail.m_body.GetSize()));
    }

    std::string WrittenBody(const CMail& mail) {
        std::string path = m_dir + "/copy";
        {
            KVL::CFile file;
            file.Open(path.c_str(), KVL::CFile::typeBinary | KVL::CFile::modeCreate | KVL::CFile::modeWrite, 0600);
            std::string text;
            CStringSink sink(text);
            mail.WriteBody(sink);
            file.Write(text.data(), static_cast<int>(text.size()));
        }
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ::unlink(path.c_str());
        return text;
    }

};

TEST_F(MailSpoolTest, SmallMailsStayInTheReusedBufferLargeOnesGoToAFile) {
    std::string line(76, 'x');
    line += "\r\n";
    std::string small, large;
    for (int i = 0; i < 30; ++i) small += line;
    while (large.size() <= CMailSpool::kMemoryLimit) large += line;
    std::vector<char> buffer;
    bool onDisk = true;
    EXPECT_EQ(Receive(buffer, "Subject: spooled\r\n\r\n" + small, &onDisk), small);
    EXPECT_FALSE(onDisk);
    EXPECT_TRUE(buffer.empty());
    EXPECT_GT(buffer.capacity(), 0u) << "the allocation is kept for the next mail";
    EXPECT_EQ(Receive(buffer, "Subject: spooled\r\n\r\n" + large, &onDisk), large);
    EXPECT_TRUE(onDisk);
    EXPECT_LE(buffer.capacity(), CMailSpool::kKeptCapacity);
    EXPECT_EQ(Receive(buffer, "Subject: spooled\r\n\r\n" + small, &onDisk), small);
    EXPECT_FALSE(onDisk);
}

}  // namespace

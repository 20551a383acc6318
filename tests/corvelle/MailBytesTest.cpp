// A mail file as FETCH reads it: reading only the header block serves the same header
// bytes as reading the whole mail, wherever the block ends.
#include <fcntl.h>

#include <string>
#include <vector>

#include "../common/MailTestSupport.h"
#include "corvelle/IMAP4MailBytes.h"

namespace {

using IMAP4MailBytesTest = MailTest;

TEST_F(IMAP4MailBytesTest, HeaderOnlyServesTheSameHeaderBytes) {
    std::string body(100000, 'b');
    // The empty line just before, across and after the end of the first read.
    auto header = [](std::size_t size) {
        std::string text = "Subject: s\r\nX-Long: ";
        text += std::string(size - text.size() - 2, 'h');
        return text + "\r\n";
    };
    const std::string mails[] = {
        "\r\nbody starts at once\r\n",
        "Subject: short\r\n\r\n" + body,
        header(16382) + "\r\n" + body,
        header(16383) + "\r\n" + body,
        header(16384) + "\r\n" + body,
        header(40000) + "\r\n" + body,
        "Subject: no empty line\r\nbody",
        "Subject: s\r\n\r",
    };
    CIMAP4MailBytes whole, head;  // each object reads mail after mail
    for (const std::string& text : mails) {
        Write("1.eml", text);
        ASSERT_TRUE(whole.Load(AT_FDCWD, PathOf("1.eml").c_str(), true, true));
        ASSERT_TRUE(head.Load(AT_FDCWD, PathOf("1.eml").c_str(), true, true, true));
        EXPECT_EQ(whole.GetData(), text);
        EXPECT_EQ(whole.GetHeaderSize(), FindHeaderSize(text));
        EXPECT_EQ(head.GetHeaderSize(), whole.GetHeaderSize()) << text.substr(0, 40);
        EXPECT_EQ(head.GetData().substr(0, head.GetHeaderSize()), std::string_view(text).substr(0, whole.GetHeaderSize()));
        EXPECT_EQ(head.GetSize(), text.size());
        if (text.size() > 60000) {
            EXPECT_LT(head.GetData().size(), text.size());
        }
    }
    EXPECT_FALSE(head.Load(AT_FDCWD, PathOf("2.eml").c_str(), true, true, true));

}

TEST_F(IMAP4MailBytesTest, KeptFilesHoldNoMoreThanAMegabyteOfHeader) {
    const std::size_t held = CIMAP4MailBytes::kMaxHeaderHeld;
    auto header = [](std::size_t size) { return "Subject: s\r\nX-Long: " + std::string(size - 22, 'h') + "\r\n"; };
    std::vector<std::string> mails;
    // The empty line ending just before, across and after the bytes held.
    for (std::size_t size : {held - 5, held - 4, held - 3, held - 2, held - 1, held, held + 1, held + 70000})
        mails.push_back(header(size - 2) + "\r\nbody\r\n");
    mails.push_back(header(held + 200000) + "no empty line");
    CIMAP4MailBytes whole, kept;
    for (const std::string& text : mails) {
        Write("1.eml", text);
        ASSERT_TRUE(whole.Load(AT_FDCWD, PathOf("1.eml").c_str(), true, true));
        ASSERT_TRUE(kept.Load(AT_FDCWD, PathOf("1.eml").c_str(), true, true, true, true));
        EXPECT_EQ(kept.GetHeaderSize(), whole.GetHeaderSize()) << text.size();
        EXPECT_LE(kept.GetData().size(), held + 16384);
        EXPECT_EQ(kept.GetData(), std::string_view(text).substr(0, kept.GetData().size()));
        ASSERT_NE(kept.GetFile(), nullptr);
        std::string read;
        kept.GetFile()->ReadAll([&](const char* data, std::size_t n) {
            read.append(data, n);
            return true;
        });
        EXPECT_EQ(read, text);
    }
}

}  // namespace

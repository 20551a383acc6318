// A mail file as FETCH reads it: reading only the header block serves the same header
// bytes as reading the whole mail, wherever the block ends.
#include <fcntl.h>
#include <sys/stat.h>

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
        ASSERT_TRUE(kept.Load(AT_FDCWD, PathOf("1.eml").c_str(), true, true, true));
        EXPECT_EQ(kept.GetHeaderSize(), whole.GetHeaderSize()) << text.size();
        EXPECT_LE(kept.GetData().size(), held + 16384);
        EXPECT_EQ(kept.GetData(), std::string_view(text).substr(0, kept.GetData().size()));
        EXPECT_FALSE(kept.IsWhole());
        std::string read;
        kept.Read(0, text.size(), [&](const char* data, std::size_t n) {
            read.append(data, n);
            return true;
        });
        EXPECT_EQ(read, text);
    }
}

TEST_F(IMAP4MailBytesTest, RangesComeFromTheBytesHeldAndThenTheFile) {
    // Small mails are held whole after one read; larger ones read on in the file, and a
    // range across the bytes held is served from both.
    const std::size_t first = 16384;
    for (std::size_t size : {std::size_t(100), first - 1, first, first + 1, 3 * first}) {
        std::string text = "Subject: s\r\n\r\n";
        while (text.size() < size) text += static_cast<char>('a' + text.size() % 26);
        Write("1.eml", text);
        CIMAP4MailBytes mail;
        ASSERT_TRUE(mail.Load(AT_FDCWD, PathOf("1.eml").c_str(), false, true, true));
        EXPECT_EQ(mail.GetSize(), size);
        EXPECT_EQ(mail.IsWhole(), size < first) << size;
        for (std::size_t offset : {std::size_t(0), first - 3, first, size - 1, size, size + 5}) {
            std::string read;
            mail.Read(offset, 7, [&](const char* data, std::size_t n) {
                read.append(data, n);
                return true;
            });
            EXPECT_EQ(read, text.substr(std::min(offset, size), 7)) << size << " at " << offset;
        }
    }
    // Not a mail: a folder and an empty FIFO under a mail's name.
    ASSERT_EQ(::mkdir(PathOf("2.eml").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(PathOf("3.eml").c_str(), 0600), 0);
    CIMAP4MailBytes mail;
    EXPECT_FALSE(mail.Load(AT_FDCWD, PathOf("2.eml").c_str(), false, true, true));
    EXPECT_FALSE(mail.Load(AT_FDCWD, PathOf("3.eml").c_str(), false, true, true));
}

}  // namespace

// A mail file as FETCH reads it: reading only the header block serves the same header
// bytes as reading the whole mail, wherever the block ends.
#include <fcntl.h>

#include <string>

#include "../common/MailTestSupport.h"
#include "corvelle/IMAP4FetchItems.h"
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

    std::vector<CFetchItem> items;
    ASSERT_TRUE(ParseFetchItems({EIMAP4TokenKind::List, "BODY.PEEK[HEADER.FIELDS (From)] BODY[HEADER] RFC822.HEADER "
                                                        "BODY[HEADER.FIELDS.NOT (To)] BODY[1.HEADER] BODY[] ENVELOPE"},
                                items));
    std::vector<bool> headerOnly;
    for (const CFetchItem& item : items) headerOnly.push_back(item.NeedsHeaderOnly());
    EXPECT_EQ(headerOnly, (std::vector<bool>{true, true, true, true, false, false, false}));
}

}  // namespace

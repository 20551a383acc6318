// FETCH data items: names, macros, sections and windows.
#include <gtest/gtest.h>

#include "corvelle/IMAP4FetchItems.h"

namespace {

TEST(IMAP4FetchItems, ParsesWhatClientsSend) {
    std::vector<CFetchItem> items;
    // FULL is a macro, expanded into five separate items with BODY last.
    ASSERT_TRUE(ParseFetchItems({EIMAP4TokenKind::Atom, "FULL"}, items));
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[4].kind, CFetchItem::EKind::Body);  // FULL includes BODY
    // A list token is split into its items, and the earlier result is replaced rather than added
    // to, as the size of four shows.
    ASSERT_TRUE(ParseFetchItems({EIMAP4TokenKind::List, "UID flags BODY.PEEK[HEADER.FIELDS (From \"To\")]<0.2048> RFC822.SIZE"},
                                items));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].kind, CFetchItem::EKind::Section);
    EXPECT_TRUE(items[2].peek);
    EXPECT_TRUE(items[2].partial);
    EXPECT_EQ(items[2].start, 0u);
    EXPECT_EQ(items[2].count, 2048u);
    EXPECT_EQ(items[2].section.fields, (std::vector<std::string>{"From", "To"}));
    // The field names lose their quotes, while the section text keeps the bytes as sent.
    EXPECT_EQ(items[2].sectionText, "HEADER.FIELDS (From \"To\")");
    ASSERT_TRUE(ParseFetchItems({EIMAP4TokenKind::Atom, "BODY[1.2.MIME]"}, items));
    EXPECT_FALSE(items[0].peek);
    // Without .PEEK, a body section sets \Seen.
    EXPECT_TRUE(items[0].SetsSeen());

    // Each fails alone: an unknown name, an unclosed or unknown section, a partial with no count,
    // a zero count or letters, part zero, PEEK without a section, or bytes after the item.
    for (const char* bad : {"BOGUS", "BODY[TEXT", "BODY[FOO]", "BODY[]<5>", "BODY[]<5.0>", "BODY[]<a.b>", "BODY[0]",
                            "BODY.PEEK", "BODY[]x"})
        EXPECT_FALSE(ParseFetchItems({EIMAP4TokenKind::Atom, bad}, items)) << bad;
    // One unknown item fails the whole list, and an empty list fails too.
    EXPECT_FALSE(ParseFetchItems({EIMAP4TokenKind::List, "FLAGS BOGUS UID"}, items));
    EXPECT_FALSE(ParseFetchItems({EIMAP4TokenKind::List, ""}, items));
}

}  // namespace

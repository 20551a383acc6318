// The one reader of a Received line's "for" clause: the collectors' -re and the SMTP
// client engine take a mail's recipient from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/HeaderLines.h"
#include "common/ReceivedFor.h"

// The "for" clause of a Received value, and nothing of a comment, a quoted string or
// another clause; a clause that holds no one address gives none.
TEST(ReceivedFor, Clause) {
    struct Case {
        std::string value;
        bool found;
        const char* address;
    } cases[] = {
        {"from mx.provider.test by imap.provider.test with LMTP id Ab12 (envelope-from <alice@example.test>) for "
         "<bob@example.test>; Tue, 15 Dec 2026 10:00:00 +0000",
         true, "bob@example.test"},
        {"from mx by host with esmtp (envelope-from <alice@example.test>) id 1x for bob@example.test; date", true,
         "bob@example.test"},
        {"from mx\r\n\tby host\r\n\tFOR <Bob@Example.Test>\r\n\t(nested (for <eve@x.test>) comment);\r\n\tdate", true,
         "Bob@example.test"},
        {"from mx (helo \"for <eve@x.test>\") by host (for <eve@x.test>) with smtp; date", false, ""},
        {"from mx by host id for; date for <eve@x.test>", false, ""},
        {"from mx by host id for for <bob@example.test>; date", true, "bob@example.test"},
        {"from for by for with smtp; date", false, ""},
        {"from mx by host for <a@x.test>, <b@x.test>; date", true, ""},
        {"from mx by host for a@x.test b@x.test; date", true, ""},
        {"from mx by host for a@x.test,b@x.test; date", true, ""},
        {"from mx by host for <bob>; date", true, ""},
        {"from mx by host for <d'angelo@Example.Test>; date", true, "d'angelo@example.test"},
        {"from mx by host for <\"o'neil\"@example.test>; date", true, "o'neil@example.test"},
        {"from mx by host for <\"john doe\"@example.test>; date", true, ""},
        {"from mx by host for; date", true, ""},
        {"from mx by host for <@relay.test,@hop.test:bob@Example.test>; date", true, "bob@example.test"},
        {"from mx by host for <@relay.test:>; date", true, ""},
        {"from mx by host for @relay.test:bob@example.test; date", true, ""},
        {"from mx by host with smtp for <bob@example.test> id 7; date", true, "bob@example.test"},
        {"from <alice@example.test> by host; date", false, ""},
        // A NUL is a byte of the token like any other, never the end of the value.
        {std::string("from mx by host for bob\0@example.test; date", 43), true, ""},
        {std::string("from mx by \0 host for <bob@example.test>; date", 46), true, "bob@example.test"},
    };
    for (const Case& c : cases) {
        bool found = !c.found;
        EXPECT_EQ(ReceivedForAddress(c.value, found), c.address) << c.value;
        EXPECT_EQ(found, c.found) << c.value;
    }
}

// The first line with a "for" clause decides, whatever it holds; an older line is not
// read instead.
TEST(ReceivedFor, FirstLineWithTheClauseDecides) {
    struct Case {
        std::vector<std::string> lines;  // newest first
        const char* recipient;
    } cases[] = {
        {{}, ""},
        {{"by host with LMTP; date", "from mx by host for <bob@example.test>; date"}, "bob@example.test"},
        {{"from mx (envelope-from <eve@x.test>) by host; date", "by host for <bob@example.test>; date"},
         "bob@example.test"},
        {{"from mx by host for <a@x.test>, <b@x.test>; date", "by host for <bob@example.test>; date"}, ""},
        {{"from mx by host for; date", "by host for <bob@example.test>; date"}, ""},
    };
    for (const Case& c : cases) {
        CHeaderLines lines;
        for (const std::string& line : c.lines) lines.AddTail(line);
        EXPECT_EQ(ReceivedForRecipient(lines), c.recipient) << (c.lines.empty() ? "" : c.lines.front());
    }
}

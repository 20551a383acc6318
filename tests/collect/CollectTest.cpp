// The collectors' pieces that need no server: command words of -r, the APOP time stamp,
// IMAP strings, the Received line, the mail file names and the "-k" state files.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "collect/CollectorState.h"
#include "collect/FetchedMailWriter.h"
#include "collect/IMAP4Client.h"
#include "collect/POP3Client.h"

TEST(CollectTest, PipeCommandWords) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"/usr/bin/deliver -d bob", {"/usr/bin/deliver", "-d", "bob"}},
        {"  a\t b  ", {"a", "b"}},
        {"sh -c 'cat > \"$0\"' out", {"sh", "-c", "cat > \"$0\"", "out"}},
        {"x \"two words\" ''", {"x", "two words", ""}},
        {"; rm -rf /", {";", "rm", "-rf", "/"}},  // no shell: the words are only arguments
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(CollectTest, ApopTimeStamp) {
    EXPECT_EQ(FindApopTimeStamp("+OK ready <1896.697170952@dbc.mtview.ca.us>"), "<1896.697170952@dbc.mtview.ca.us>");
    EXPECT_EQ(FindApopTimeStamp("+OK ready"), "");
    EXPECT_EQ(FindApopTimeStamp("+OK <unclosed"), "");
    EXPECT_EQ(FindApopTimeStamp("+OK a> <b> <c>"), "<b>");
}

TEST(CollectTest, ImapStringsAreQuotedOrLiterals) {
    EXPECT_EQ(CIMAP4Client::QuotedOrLiteral("INBOX").text, "\"INBOX\"");
    EXPECT_EQ(CIMAP4Client::QuotedOrLiteral("my box").text, "\"my box\"");
    EXPECT_EQ(CIMAP4Client::QuotedOrLiteral("a\"b\\c").text, "\"a\\\"b\\\\c\"");
    EXPECT_FALSE(CIMAP4Client::QuotedOrLiteral("pa\"ss").literal);
    EXPECT_TRUE(CIMAP4Client::QuotedOrLiteral("line\r\nbreak").literal);
    EXPECT_TRUE(CIMAP4Client::QuotedOrLiteral("caf\xc3\xa9").literal);
    EXPECT_EQ(CIMAP4Client::QuotedOrLiteral("caf\xc3\xa9").text, "caf\xc3\xa9");
}

TEST(CollectTest, ReceivedLineWithAndWithoutRecipient) {
    EXPECT_EQ(MakeCollectorReceived("pop.remote.test", "[192.0.2.1]", "here", "POP3", "", "bob@example.test",
                                    "Sun, 13 Dec 2026 10:00:00 +0530"),
              "from pop.remote.test ([192.0.2.1])\r\n\tby here (Tolvane POP3 client 5.00.6003.1)\r\n\twith POP3"
              "\r\n\tfor <bob@example.test>; Sun, 13 Dec 2026 10:00:00 +0530");
    EXPECT_EQ(MakeCollectorReceived("imap.remote.test", "mx [IPv6:::1]", "here", "IMAP4",
                                    "S (TLSv1.3:AES-256-GCM-SHA384)", "", "D"),
              "from imap.remote.test (mx [IPv6:::1])\r\n\tby here (Tolvane IMAP4 client 5.00.6003.1)\r\n\twith "
              "IMAP4S (TLSv1.3:AES-256-GCM-SHA384);\r\n\tD");
}

TEST(CollectTest, FileNamesCountUpWithinARun) {
    CFetchedMailWriter writer;
    struct tm tm {};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 3;
    tm.tm_hour = 4;
    tm.tm_min = 5;
    tm.tm_sec = 6;
    std::string first = writer.MakeFileName(tm), second = writer.MakeFileName(tm);
    EXPECT_TRUE(std::regex_match(first, std::regex("20261203040506[0-9]{4,}0000\\.eml"))) << first;
    EXPECT_EQ(second.substr(second.size() - 8), "0001.eml");
    EXPECT_NE(first, second);
}

TEST(CollectTest, StateFileNamesStayInTheFolder) {
    struct Case {
        const char* user;
        const char* server;
        const char* name;
    } cases[] = {
        {"bob", "pop.remote.test", "bob@pop.remote.test.uidl"},  // the names of earlier versions
        {"bob@remote.test", "::1", "bob@remote.test@::1.uidl"},
        {"user%domain", "h", "user%domain@h.uidl"},
        {"dept/alice", "127.0.0.1", "dept%2Falice@127.0.0.1.uidl"},
        {"../x", "h", "%2E.%2Fx@h.uidl"},
        {"..", "h/", "%2E.@h%2F.uidl"},
        {"a\r\nb\x7f", "h", "a%0D%0Ab%7F@h.uidl"},
        {"", "", "@.uidl"},
    };
    for (const Case& c : cases) EXPECT_EQ(StateFileName(c.user, c.server, ".uidl"), c.name) << c.user;
}

TEST(CollectTest, StateEntriesSurviveTheListFile) {
    struct Case {
        const char* uid;
        const char* entry;
    } cases[] = {
        {"00000001526fd4a1", "00000001526fd4a1"},
        {"a#1", "a%231"},
        {"#", "%23"},
        {"%23", "%2523"},
        {" x ", "%20x%20"},
        {"!\"$&'()*+,-./:;<=>?@[\\]^_`{|}~", "!\"$&'()*+,-./:;<=>?@[\\]^_`{|}~"},
        {"tab\there", "tab%09here"},
    };
    for (const Case& c : cases) EXPECT_EQ(StateEntry(c.uid), c.entry) << c.uid;
}

// The collectors' pieces that need no server: command words of -r, the APOP time stamp,
// IMAP strings, the Received line written, a mail's own recipient fields set aside, the mail file
// names and the "-k" state files.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>

#include "collect/CollectedEnvelope.h"
#include "collect/CollectorState.h"
#include "collect/FetchedMailWriter.h"
#include "collect/IMAP4Client.h"
#include "collect/IMAP4FetchItems.h"
#include "collect/IMAP4KeepState.h"
#include "kvl/CCommandLine.h"
#include "collect/IMAP4UidList.h"
#include "collect/POP3Client.h"
#include "common/Message.h"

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
    for (const Case& c : cases) EXPECT_EQ(KVL::SplitCommandLine(c.line), c.words) << c.line;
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

// Every field the mail reader takes for the envelope (recipients or sender), for the
// submitter the SMTP server vouches for or for the forwarding sender, in every spelling it
// takes, is renamed where the reader finds it; nothing else, and nothing after the header
// block.
TEST(CollectTest, EnvelopeFieldsAreSetAside) {
    const std::string body = "\r\nDelivered-To: body@remote.test\r\n";
    struct Case {
        std::string head, aside;
    } cases[] = {
        {"X-Envelope-To: a@r\r\nEnvelope-To: a@r\r\nX-Delivered-To: a@r\r\nX-Original-To: a@r\r\n",
         "X-Collected-X-Envelope-To: a@r\r\nX-Collected-Envelope-To: a@r\r\nX-Collected-X-Delivered-To: a@r\r\n"
         "X-Collected-X-Original-To: a@r\r\n"},
        {"X-Rcpt-To: a@r\r\nX-Real-To: a@r\r\nX-Receiver: a@r\r\nDelivered-To: a@r\r\n",
         "X-Collected-X-Rcpt-To: a@r\r\nX-Collected-X-Real-To: a@r\r\nX-Collected-X-Receiver: a@r\r\n"
         "X-Collected-Delivered-To: a@r\r\n"},
        // Case, blanks before the colon, a colon on the continuation line, a first line
        // that begins with a blank.
        {"x-envelope-TO\t : a@r\r\nDELIVERED-TO\r\n\t: a@r\r\n", "X-Collected-x-envelope-TO\t : a@r\r\n"
                                                                    "X-Collected-DELIVERED-TO\r\n\t: a@r\r\n"},
        {" X-Envelope-To: a@r\r\nSubject: x\r\n", " X-Collected-X-Envelope-To: a@r\r\nSubject: x\r\n"},
        {"X-Authenticated-As: boss@l\r\nx-authenticated-AS : boss\r\n",
         "X-Collected-X-Authenticated-As: boss@l\r\nX-Collected-x-authenticated-AS : boss\r\n"},
        {"X-Envelope-From: a@r\r\nenvelope-FROM: a@r\r\nX-Sender: a@r\r\nReturn-Path: <a@r>\r\n"
         "X-Resent-For: a@l\r\n",
         "X-Collected-X-Envelope-From: a@r\r\nX-Collected-envelope-FROM: a@r\r\nX-Collected-X-Sender: a@r\r\n"
         "X-Collected-Return-Path: <a@r>\r\nX-Collected-X-Resent-For: a@l\r\n"},
        // Folded values, fields of other names, a line without a colon.
        {"X-Envelope-To: a@r,\r\n X-Envelope-To: b@r\r\nX-Envelope-Tox: a@r\r\nTo: a@r\r\nno colon\r\n",
         "X-Collected-X-Envelope-To: a@r,\r\n X-Envelope-To: b@r\r\nX-Envelope-Tox: a@r\r\nTo: a@r\r\nno colon\r\n"},
    };
    for (const Case& c : cases) {
        std::string mail = c.head + body;
        CEnvelopeFieldsAside aside = SetAsideEnvelopeFields(mail);
        EXPECT_EQ(aside.used, c.head.size()) << c.head;
        EXPECT_EQ(aside.renamed, c.aside != c.head) << c.head;
        EXPECT_EQ(aside.renamed ? aside.block : c.head, c.aside);
        CMail read;
        std::string written = c.aside + body;
        read.ReadFromMemory(written.data(), written.size(), true);
        EXPECT_EQ(read.m_lstRecipients.GetCount(), 0) << c.aside;
        EXPECT_TRUE(read.m_strAuthenticatedAs.IsEmpty()) << c.aside;
        EXPECT_TRUE(read.m_strResentFor.IsEmpty()) << c.aside;
        EXPECT_FALSE(read.HasEnvelopeSenderField()) << c.aside;
    }
    // A block that ends the mail, and one white space line that continues a field.
    EXPECT_EQ(SetAsideEnvelopeFields("Delivered-To: a@r\r\n \r\nX-Rcpt-To: b@r").block,
              "X-Collected-Delivered-To: a@r\r\n \r\nX-Collected-X-Rcpt-To: b@r");
}

// The one sender of a mail's own sender fields: the first from the top, an address (a
// display name or comment aside) or nothing; a list, an address in a comment or no "@" is
// passed over, an empty one is a bounce's.
TEST(CollectTest, SenderIsOneAddressOrNone) {
    struct Case {
        std::string head, sender;
    } cases[] = {
        {"X-Envelope-From: v0@remote0.test, v1@remote1.test\r\n", ""},
        {"X-Envelope-From: <v0@remote0.test>, <v1@remote1.test>\r\nReturn-Path: <a@r.test>\r\n", "a@r.test"},
        {"X-Sender: a@r.test; b@r.test\r\n", ""},
        {"Envelope-From: a@r.test b@r.test\r\n", ""},
        {"Return-Path: <a@r.test>,\r\n <b@r.test>\r\n", ""},
        {"Return-Path: Name <a@r.test>\r\n", "a@r.test"},
        // A comment never supplies an address, nor voids the one before it.
        {"X-Sender: a@r.test (b@r.test)\r\nReturn-Path: <c@r.test> (c)\r\n", "a@r.test"},
        {"X-Sender: a@r.test <b@r.test>\r\nReturn-Path: <c@r.test> (c)\r\n", "c@r.test"},
        {"Return-Path: <MAILER-DAEMON>\r\n", ""},
        {"Return-Path: (a comment, with a comma) <Al.Ice@R.Test> (another)\r\n", "Al.Ice@r.test"},
        {"X-Sender: a@r.test\r\nReturn-Path: <b@r.test>\r\n", "a@r.test"},
        {"Return-Path: <b@r.test>\r\nX-Sender: a@r.test\r\n", "b@r.test"},
        // The field on top is the last hop's: the mail's own below it, of any kind, choose
        // nobody, nor make a bounce on top one to be answered.
        {"Return-Path: <b@r.test>\r\nX-Envelope-From: c@r.test\r\nEnvelope-From: <d@r.test>\r\n", "b@r.test"},
        {"X-Envelope-From: c@r.test\r\nEnvelope-From: c@r.test, d@r.test\r\n", "c@r.test"},
        {"X-Envelope-From: c@r.test\r\nX-Envelope-From: d@r.test\r\n", "c@r.test"},
        {"Return-Path: <>\r\nX-Envelope-From: c@r.test\r\n", ""},
        // A bounce stays one: no later field makes it a mail to answer.
        {"X-Envelope-From: <>\r\nReturn-Path: <b@r.test>\r\n", ""},
        {"Return-Path: <>\r\nX-Sender: a@r.test\r\n", ""},
        {"From: a@r.test\r\nReply-To: b@r.test\r\n", ""},
        {"Return-Path: <a@r.test\x01>\r\n", ""},
        // An address is taken as written: an apostrophe stays, quotes go only where they
        // change nothing, and a quoted local part with a blank is no address at all.
        {"Return-Path: <O'Brien@R.Test>\r\n", "O'Brien@r.test"},
        {"Return-Path: <\"o'neil\"@r.test>\r\n", "o'neil@r.test"},
        {"Return-Path: <\"john doe\"@r.test>\r\n", ""},
        {"X-Envelope-From: \"john doe\"@r.test\r\nReturn-Path: <b@r.test>\r\n", "b@r.test"},
        {std::string("Return-Path: <a\0@r.test>\r\n", 26), ""},
        // A source route in a path is dropped; the mailbox after it is the sender.
        {"Return-Path: <@relay.test,@hop.test:A@R.test>\r\n", "A@r.test"},
        {"Return-Path: <@relay.test:>\r\nX-Sender: a@r.test\r\n", "a@r.test"},
        {"Return-Path: <@relay.test>\r\nX-Sender: a@r.test\r\n", "a@r.test"},
        {"X-Sender: @relay.test:a@r.test\r\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SetAsideEnvelopeFields(c.head + "\r\nbody\r\n").sender, c.sender) << c.head;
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
        const char* old;  // the name of earlier versions still read; "": none
    } cases[] = {
        {"bob", "pop.remote.test", "bob@pop.remote.test.uidl", ""},  // the names of earlier versions
        {"bob@remote.test", "::1", "bob@remote.test@::1.uidl", ""},
        {"user%domain", "h", "user%25domain@h.uidl", "user%domain@h.uidl"},
        {"a%2Fb", "h", "a%252Fb@h.uidl", ""},  // once the name of "a/b": not taken over
        {"a/b", "h", "a%2Fb@h.uidl", ""},
        {"dept/alice", "127.0.0.1", "dept%2Falice@127.0.0.1.uidl", ""},
        {"../x", "h", "%2E.%2Fx@h.uidl", ""},
        {"..", "h/", "%2E.@h%2F.uidl", ""},
        {"a\r\nb\x7f", "h", "a%0D%0Ab%7F@h.uidl", ""},
        {"", "", "@.uidl", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StateFileName(c.user, c.server, ".uidl"), c.name) << c.user;
        EXPECT_EQ(OldStateFileName(c.user, c.server, ".uidl"), c.old) << c.user;
    }
}

// A mailbox other than INBOX has a state of its own; its name, whatever it holds, stays a
// name of the folder, and no account's name or other mailbox's.
TEST(CollectTest, StateFileNamesOfAMailbox) {
    struct Case {
        const char* user;
        const char* server;
        const char* scope;
        const char* name;
    } cases[] = {
        {"bob", "imap.test", "", "bob@imap.test.uid"},
        {"bob", "imap.test", "Work", "bob@imap.test%+Work.uid"},
        {"bob", "imap.test", "../../etc/x", "bob@imap.test%+..%2F..%2Fetc%2Fx.uid"},
        {"bob", "imap.test", "a%2Fb", "bob@imap.test%+a%252Fb.uid"},
        {"bob", "imap.test", "a/b", "bob@imap.test%+a%2Fb.uid"},
        {"bob", "imap.test", "Sent Items\r\n", "bob@imap.test%+Sent Items%0D%0A.uid"},
        {"bob", "imap.test%+Work", "", "bob@imap.test%25+Work.uid"},
    };
    for (const Case& c : cases) EXPECT_EQ(StateFileName(c.user, c.server, ".uid", c.scope), c.name) << c.scope;
    // Earlier versions' names that could be a mailbox's state are not read.
    EXPECT_EQ(OldStateFileName("bob", "imap.test%+Work", ".uid"), "");
    std::string long1(300, 'm'), long2 = long1;
    long2.back() = 'n';
    std::string name = StateFileName("bob", "h", ".uid", long1);
    EXPECT_LE(name.size() + std::strlen(".bak.tmp"), 255u) << name;
    EXPECT_NE(name, StateFileName("bob", "h", ".uid", long2));
    EXPECT_NE(name, StateFileName("bob", "h", ".uid"));
}

TEST(CollectTest, LongStateFileNamesAreShortenedByAHashOfTheWhole) {
    std::string user(300, 'u'), other = user;
    other.back() = 'v';
    std::string name = StateFileName(user, "h", ".uidl"), second = StateFileName(other, "h", ".uidl");
    EXPECT_LE(name.size() + std::strlen(".bak"), 255u) << name;
    EXPECT_NE(name, second);
    EXPECT_EQ(name, StateFileName(user, "h", ".uidl"));
    EXPECT_EQ(name.compare(0, 20, user, 0, 20), 0) << name;
    EXPECT_EQ(OldStateFileName(user, "h", ".uidl"), "");
    // Escapes are never cut in half.
    std::string slashes(300, '/');
    std::string cut = StateFileName(slashes, "h", ".uid");
    EXPECT_TRUE(std::regex_match(cut, std::regex("(%2F)+~[0-9a-f]{64}\\.uid"))) << cut;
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

TEST(CollectTest, OwnTemporaryFileNames) {
    EXPECT_TRUE(CFetchedMailWriter::IsTempFileName("2026120304050612340000.eml.tmp"));
    EXPECT_TRUE(CFetchedMailWriter::IsTempFileName("20261203040506123456780012.eml.tmp"));
    for (const char* name : {"2026120304050612340000.eml", "x026120304050612340000.eml.tmp", "1.eml.tmp",
                             "bob@h.uidl.tmp", "2026120304050612340000.eml.tmp.bak"})
        EXPECT_FALSE(CFetchedMailWriter::IsTempFileName(name)) << name;
}

// A FETCH response as its items: only items of exactly the name count, whatever else ends
// in "UID" or holds "RFC822" inside a string or a list.
TEST(CollectTest, FetchItems) {
    struct Case {
        const char* text;
        std::size_t literals;
        int result;  // 1 a FETCH response, 0 none, -1 malformed
        const char* items;  // "NAME=value" joined by "|"; a literal as "#n"
    } cases[] = {
        {"* 2 FETCH (X-GUID 2 UID 3 RFC822 {5}\r\n)\r\n", 1, 1, "X-GUID=2|UID=3|RFC822=#0"},
        {"* 1 FETCH (UID 7 RFC822.SIZE 5000 FLAGS (\\Seen \\Deleted))\r\n", 0, 1,
         "UID=7|RFC822.SIZE=5000|FLAGS=(\\Seen \\Deleted)"},
        {"* 1 fetch (uid 7 body[] {1}\r\n x-a {2}\r\n)\r\n", 2, 1, "UID=7|BODY[]=#0|X-A=#1"},
        {"* 1 FETCH (X-UID \"UID 9\" BODY[HEADER.FIELDS (FROM)]<0> NIL UID 4)\r\n", 0, 1,
         "X-UID=UID 9|BODY[HEADER.FIELDS (FROM)]<0>=NIL|UID=4"},
        {"* 1 FETCH (X-L ({3}\r\n (a)) UID 5)\r\n", 1, 1, "X-L=({3}\r\n (a))|UID=5"},
        {"* 1 FETCH (UID 1 X \"a\\\"b\")\n", 0, 1, "UID=1|X=a\"b"},
        {"* 3 EXISTS\r\n", 0, 0, ""},
        {"* OK [UIDNEXT 4]\r\n", 0, 0, ""},
        {"* 1 FETCH (UID 1 RFC822 {5}\r\n)\r\n", 0, -1, ""},        // a literal not read
        {"* 1 FETCH (UID 1)\r\n", 1, -1, ""},                       // a literal read but not placed
        {"* 1 FETCH (UID 1 RFC822 {5} x)\r\n", 1, -1, ""},
        {"* 1 FETCH (UID)\r\n", 0, -1, ""},
        {"* 1 FETCH (UID 1\r\n", 0, -1, ""},
        {"* 1 FETCH (UID 1) X\r\n", 0, -1, ""},
        {"* 1 FETCH (UID 1  X 2)\r\n", 0, -1, ""},
        {"* 1 FETCH UID 1\r\n", 0, -1, ""},
        {"* 1 FETCH (X \"open)\r\n", 0, -1, ""},
        {"* 1 FETCH (X (a (b))\r\n", 0, -1, ""},
        {"* 0 FETCH (UID 1)\r\n", 0, -1, ""},
        {"* 1 FETCH (UID 2 UID 3)\r\n", 0, -1, ""},  // which UID, cannot be told
        {"* 1 FETCH (UID 2 uid 2)\r\n", 0, -1, ""},
        {"* 1 FETCH (UID 2 RFC822 {1}\r\n rfc822 {1}\r\n)\r\n", 2, -1, ""},
        {"* 1 FETCH (UID 2 BODY[] NIL BODY[]<0> NIL)\r\n", 0, 1, "UID=2|BODY[]=NIL|BODY[]<0>=NIL"},
    };
    for (const Case& c : cases) {
        unsigned number = 0;
        std::vector<CIMAP4FetchItem> items;
        int result = -1;
        try {
            result = ReadFetchItems(c.text, c.literals, number, items) ? 1 : 0;
        } catch (const CProtocolError&) {
        }
        EXPECT_EQ(result, c.result) << c.text;
        if (result != 1) continue;
        std::string joined;
        for (const CIMAP4FetchItem& item : items) {
            if (!joined.empty()) joined += "|";
            joined += item.name + "=" + (item.literal >= 0 ? "#" + std::to_string(item.literal) : item.value);
        }
        EXPECT_EQ(joined, c.items) << c.text;
    }
}

// The list of mails from a UID on, against the mailbox's count: a mail left out (or listed
// without its UID) is a fault, since nothing tells which UID it has.
TEST(CollectTest, ListOfMails) {
    using Rows = std::vector<CIMAP4ListRow>;
    struct Case {
        const char* name;
        Rows rows;
        unsigned first, exists;
        bool expunged;
        const char* uids;   // listed UIDs, with ":<size>" and "d" for \Deleted
        const char* fault;  // the start of the fault, "" for none
        unsigned unlisted;
        unsigned probe;     // the message whose UID must lie below first
    } cases[] = {
        {"all", {{1, 1, 10}, {2, 2, 20}, {3, 5, 30, true}}, 1, 3, false, "1:10 2:20 5:30d", "", 0, 0},
        {"in any order", {{3, 5, 30}, {1, 1, 10}, {2, 2, 20}}, 1, 3, false, "1:10 2:20 5:30", "", 0, 0},
        {"empty mailbox", {}, 1, 0, false, "", "", 0, 0},
        {"one repeated", {{1, 1, 10}, {2, 2, 20}, {2, 2, 20}}, 1, 2, false, "1:10 2:20", "", 0, 0},
        {"a flag update without UID", {{1, 1, 10}, {2, 0}, {2, 2, 20}}, 1, 2, false, "1:10 2:20", "", 0, 0},
        {"from NextUID on", {{4, 7, 10}, {5, 9, 20}}, 7, 5, false, "7:10 9:20", "", 0, 3},
        {"the first message new", {{1, 7, 10}, {2, 9, 20}}, 7, 2, false, "7:10 9:20", "", 0, 0},
        {"nothing new: the last one", {{5, 6, 10}}, 7, 5, false, "", "", 0, 0},
        {"nothing at all from NextUID on", {}, 7, 5, false, "", "", 0, 5},
        {"older flag update", {{1, 1, 10}, {4, 7, 10}, {5, 9, 20}}, 7, 5, false, "7:10 9:20", "", 0, 3},
        {"one left out", {{1, 1, 10}, {3, 3, 30}}, 1, 3, false, "1:10 3:30", "it lists 2 of the 3", 1, 0},
        {"the first left out", {{2, 2, 20}, {3, 3, 30}}, 1, 3, false, "2:20 3:30", "it lists 2 of the 3", 1, 0},
        {"the last left out", {{4, 7, 10}}, 7, 5, false, "7:10", "it lists 1 of the 2", 1, 0},
        {"a gap from NextUID on", {{3, 7, 10}, {5, 9, 20}}, 7, 5, false, "7:10 9:20", "it lists 2 of the 3", 1, 0},
        {"without UID", {{1, 1, 10}, {2, 0, 20}}, 1, 2, false, "1:10", "it lists 1 of the 2", 1, 0},
        {"none listed", {}, 1, 3, false, "", "it lists 0 of the 3", 3, 0},
        {"beyond the count", {{1, 1, 10}, {2, 2, 20}}, 1, 1, false, "1:10", "it names message 2 of a mailbox of 1", 0,
         0},
        {"one message, two UIDs", {{1, 1, 10}, {1, 2, 10}}, 1, 1, false, "1:10 2:10", "it gives message 1 the UIDs", 0,
         0},
        {"one UID, two messages", {{1, 1, 10}, {2, 1, 10}}, 1, 2, false, "1:10", "it gives UID 1 to messages 1 and 2",
         0, 0},
        {"UIDs falling", {{1, 2, 10}, {2, 1, 10}}, 1, 2, false, "1:10 2:10", "UID 1 follows UID 2", 0, 0},
        {"two sizes", {{1, 1, 10}, {1, 1, 11}}, 1, 1, false, "1:-1", "it gives UID 1 two sizes", 0, 0},
        {"size given once", {{1, 1, -1}, {1, 1, 11}}, 1, 1, false, "1:11", "", 0, 0},
        {"expunged meanwhile", {{1, 1, 10}}, 1, 1, true, "1:10", "mails were expunged", 0, 0},
    };
    for (const Case& c : cases) {
        CIMAP4Listing listing = MakeListing(c.rows, c.first, c.exists, c.expunged);
        std::string uids;
        for (const CIMAP4ListedMail& mail : listing.mails)
            uids += (uids.empty() ? "" : " ") + std::to_string(mail.uid) + ":" + std::to_string(mail.size) +
                    (mail.deleted ? "d" : "");
        EXPECT_EQ(uids, c.uids) << c.name;
        EXPECT_EQ(listing.fault.substr(0, std::strlen(c.fault)), c.fault) << c.name << ": " << listing.fault;
        EXPECT_EQ(listing.fault.empty(), *c.fault == 0) << c.name << ": " << listing.fault;
        EXPECT_EQ(listing.unlisted, c.unlisted) << c.name;
        EXPECT_EQ(listing.probe, c.probe) << c.name;
    }
    // The server's UID of the message asked for: below first, or the list left mails out.
    struct Probe {
        unsigned uid;
        const char* fault;
        unsigned unlisted;
    } probes[] = {
        {6, "", 0}, {7, "it leaves out message 3, UID 7", 1}, {0, "it does not tell the UID of message 3", 0}};
    for (const Probe& p : probes) {
        CIMAP4Listing listing = MakeListing({{4, 8, 10}, {5, 9, 20}}, 7, 5, false);
        ASSERT_EQ(listing.probe, 3u);
        CheckProbe(listing, 7, p.uid);
        EXPECT_EQ(listing.fault, p.fault) << p.uid;
        EXPECT_EQ(listing.unlisted, p.unlisted) << p.uid;
    }
}

TEST(CollectTest, UidSets) {
    EXPECT_EQ(FormatUidSet(std::vector<unsigned>{1, 2, 3, 5, 7, 8, 4294967295u}), "1:3,5,7:8,4294967295");
    EXPECT_EQ(FormatUidSet(std::vector<unsigned>{}), "");
    EXPECT_EQ(SplitUidSet({1, 2, 3, 10, 20, 21}, 8), (std::vector<std::string>{"1:3,10", "20:21"}));
    CUidRanges ranges;
    EXPECT_TRUE(ParseUidSet("9,3:1,5:6,7", ranges));
    EXPECT_EQ(FormatUidSet(ranges), "1:3,5:7,9");
    EXPECT_TRUE(InUidRanges(ranges, 6));
    EXPECT_FALSE(InUidRanges(ranges, 4));
    EXPECT_FALSE(InUidRanges(ranges, 10));
    EXPECT_TRUE(ParseUidSet("1:4294967295", ranges));
    EXPECT_TRUE(InUidRanges(ranges, 4294967295u));
    EXPECT_EQ(FormatUidSet(MergeUidRanges({{2, 3}}, {1, 4, 9})), "1:4,9");
    for (const char* bad : {"0", "1:", ":2", "1,,2", "a", "1:*", "4294967296", "1 2"}) {
        EXPECT_FALSE(ParseUidSet(bad, ranges)) << bad;
        EXPECT_TRUE(ranges.empty()) << bad;
    }
}

// NextUID never passes a mail that was not collected; the UIDs collected above it are kept
// as long as the list shows them.
TEST(CollectTest, KeepState) {
    auto listing = [](std::vector<unsigned> uids, const char* fault = "") {
        CIMAP4Listing list;
        for (unsigned uid : uids) list.mails.push_back(CIMAP4ListedMail{uid, 10, false});
        list.fault = fault;
        return list;
    };
    struct Case {
        const char* name;
        unsigned next;
        const char* collected;
        CIMAP4Listing listing;
        std::vector<unsigned> stored;
        unsigned nextAfter;
        const char* collectedAfter;
    } cases[] = {
        {"all stored", 1, "", listing({1, 2, 3}), {1, 2, 3}, 4, ""},
        {"the first passed over", 1, "", listing({1, 2, 3}), {2, 3}, 1, "2:3"},
        {"the middle passed over", 1, "", listing({1, 2, 3}), {1, 3}, 2, "3"},
        {"nothing listed", 7, "", listing({}), {}, 7, ""},
        {"collected earlier, now stored the rest", 1, "2:3", listing({1, 2, 3}), {1}, 4, ""},
        {"collected earlier and gone", 1, "2:3,9", listing({1, 3, 5}), {5}, 1, "3,5"},
        {"an unreadable Collected", 1, "x", listing({1, 2}), {2}, 1, "2"},
        {"the list in doubt", 1, "9", listing({1, 2, 3}, "x"), {1, 3}, 1, "1,3,9"},
        {"the list in doubt, below NextUID", 5, "2,7", listing({5, 6}, "x"), {6}, 5, "6:7"},
        {"the highest UID", 4294967295u, "", listing({4294967295u}), {4294967295u}, 4294967295u, "4294967295"},
    };
    for (const Case& c : cases) {
        CIMAP4KeepState keep(c.next, c.collected, c.listing);
        for (unsigned uid : c.stored) keep.Stored(uid);
        EXPECT_EQ(keep.NextUid(), c.nextAfter) << c.name;
        EXPECT_EQ(keep.CollectedText(), c.collectedAfter) << c.name;
        for (unsigned uid : c.stored) EXPECT_TRUE(keep.Collected(uid)) << c.name << " " << uid;
    }
    // --delete-after takes only collected mails: below the stored NextUID or among Collected.
    CIMAP4KeepState keep(3, "5", listing({3, 4, 5, 6}));
    keep.Stored(6);
    for (unsigned uid : {1u, 2u, 5u, 6u}) EXPECT_TRUE(keep.Collected(uid)) << uid;
    for (unsigned uid : {3u, 4u, 7u}) EXPECT_FALSE(keep.Collected(uid)) << uid;
}

TEST(CollectTest, MailStampsSurviveTheStateFile) {
    // date, kept (else it could not be read back as written)
    struct Case {
        const char* date;
        bool kept;
    } cases[] = {
        {"17-Jul-1996 02:44:25 -0700", true}, {" 4-Dec-2026 17:57:53 +0000", true}, {"x#y", false},
        {"a\tb", false},  {"caf\xc3\xa9", false}, {"", false},  {"trailing ", false},
    };
    for (const Case& c : cases) {
        CIMAP4MailStamp stamp{1234, c.date};
        CIMAP4MailStamp back;
        EXPECT_EQ(!stamp.Text().empty(), c.kept) << c.date;
        EXPECT_EQ(back.Read(stamp.Text()), c.kept) << c.date;
        if (c.kept) {
            EXPECT_EQ(back, stamp) << c.date;
        }
    }
    CIMAP4MailStamp stamp;
    for (const char* text : {"", "12", "-1 17-Jul-1996 02:44:25 -0700", "x 17-Jul-1996", "12 "})
        EXPECT_FALSE(stamp.Read(text)) << text;
}

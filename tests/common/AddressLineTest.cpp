// The one address a line of a file names (list members, alias keys and targets).
#include <string>

#include <gtest/gtest.h>

#include "common/Address.h"
#include "common/AddressLine.h"

namespace {

const char* const kNone = "(none)";

std::string Read(const std::string& text) {
    KVL::CString address;
    bool one = ReadAddressLine(text, address);
    if (!one) {
        EXPECT_TRUE(address.IsEmpty()) << text;
        return kNone;
    }
    // What it gives reads the same again.
    KVL::CString again;
    EXPECT_TRUE(ReadAddressLine(std::string(address), again)) << text;
    EXPECT_EQ(std::string(again), std::string(address)) << text;
    return std::string(address);
}

}  // namespace

TEST(AddressLine, OneAddressAsWritten) {
    struct {
        const char *text, *address;
    } cases[] = {
        {"a@example.test", "a@example.test"},
        {"  A@Example.TEST  ", "A@example.test"},
        {"<carl@example.test>", "carl@example.test"},
        {"erin <carol@example.test>", "carol@example.test"},
        {"postmaster <o'neil@example.test>", "o'neil@example.test"},
        {"\"Doe, John\" <j@example.test>", "j@example.test"},
        {"John Q. Public (the third) <j@example.test> (work)", "j@example.test"},
        {"dan@example.test (comment)", "dan@example.test"},
        {"dan@example.test (a (nested) one) (two)", "dan@example.test"},
        {"\"sample\"@example.test", "sample@example.test"},
        {"\"o'neil\"@example.test", "o'neil@example.test"},
        {"<\"john.doe\"@x.test> (work)", "john.doe@x.test"},
        {"sample", "sample"},
        {"<sample>", "sample"},
        {"*@example.test", "*@example.test"},
        {"@bounce", "@bounce"},
        {"a@[192.0.2.1]", "a@[192.0.2.1]"},
        {"\tname\t<a@x.test>\t", "a@x.test"},
        // a comment names nobody, whatever it holds
        {"a@x.test (b@y.test)", "a@x.test"},
        {"<a@x.test> (was <b@y.test>)", "a@x.test"},
        {"Bob (b@y.test) <a@x.test>", "a@x.test"},
        // a quoted display name is text, whatever it holds
        {"\"b@y.test\" <a@x.test>", "a@x.test"},
        {"\"<b@y.test>, c@z\" <a@x.test>", "a@x.test"},
        // a source route dropped, as a path's reader drops it; without one a leading '@' stays
        {"<@a.test,@b.test:Bob@X.TEST>", "Bob@x.test"},
        {"Name <@[IPv6:2001:db8::1]:a@x.test> (c)", "a@x.test"},
        {"<@bounce>", "@bounce"},
    };
    for (const auto& c : cases) EXPECT_EQ(Read(c.text), c.address) << c.text;
}

TEST(AddressLine, NoneOrSeveralAreNoAddress) {
    const char* const cases[] = {
        "", "   ", "<>", "Name <>",
        // lists and groups: never split into pieces
        "a@x.test, b@y.test", "a@x.test; b@y.test", "<a@x.test>, <b@y.test>", "<a@x.test> <b@y.test>",
        "Name <a@x.test>, b@y.test", "Team: a@x.test;", "a@x.test b@y.test",
        // a display name that is an address or a list itself
        "a@x.test <b@y.test>", "Doe, John <j@x.test>", "x: <a@x.test>",
        // text after the address that is no comment, a comment that does not end it or close
        "<a@x.test> b", "a@x.test (work", "a(b)@x.test", "John (Doe) john@x.test", "<a@x.test> (c",
        // quotes the address needs, a backslash, a second '@', control bytes
        "\"john doe\"@x.test", "<\"john doe\"@x.test>", "\"a,b\"@x.test", "a\\b@x.test", "a@b@x.test",
        "\"unclosed@x.test", "a@x.test\r", "a\x01@x.test",
        // a comment holding a quote; a name no name; a comment alone
        "a@x.test (\"c)", "Bob [x] <a@x.test>", "\"b@y.test\" c@z <a@x.test>",
        "(only a comment)",
        // a stray bracket is no address's, and no dropping of it makes one ("ab@x.test")
        "a@x.test>", "<a@x.test", "a<b@x.test",
        // a route with nothing after it
        "<@a.test:>", "<@a.test: (c)>",
    };
    for (const char* text : cases) EXPECT_EQ(Read(text), kNone) << text;
    EXPECT_EQ(Read(std::string("a@x\0.test", 9)), kNone);
}

// A line and a sender field are read by one reader: where both name one mailbox it is the
// same; they differ only where a line may name what is no mailbox, and a field may be folded
// or name the null sender.
TEST(AddressLine, ReadsAsASenderFieldReads) {
    struct {
        const char* text;
        SenderForm sender;
        bool line;
    } cases[] = {
        {"Name <A@X.test> (work)", SenderForm::one, true},
        {"\"o'neil\"@x.test (c)", SenderForm::one, true},
        {"<@a.test:b@x.test>", SenderForm::one, true},
        {"sample", SenderForm::notOne, true},
        {"<@bounce>", SenderForm::notOne, true},
        {"<>", SenderForm::null, false},
        {"", SenderForm::null, false},
        {"Name <a@x.test>\r\n (c)", SenderForm::one, false},
        {"a@x.test (b@y.test)", SenderForm::one, true},
        {"a@x.test, b@y.test", SenderForm::notOne, false},
    };
    for (const auto& c : cases) {
        KVL::CString sender, line;
        EXPECT_EQ(ReadSenderAddress(c.text, sender), c.sender) << c.text;
        EXPECT_EQ(ReadAddressLine(c.text, line), c.line) << c.text;
        if (c.sender == SenderForm::one && c.line) {
            EXPECT_EQ(std::string(line), std::string(sender)) << c.text;
        }
    }
}

// The one address a line of a file names (list members, alias keys and targets).
#include <string>

#include <gtest/gtest.h>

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
    };
    for (const char* text : cases) EXPECT_EQ(Read(text), kNone) << text;
    EXPECT_EQ(Read(std::string("a@x\0.test", 9)), kNone);
}

// Address helpers that work on their arguments alone.
#include <gtest/gtest.h>

#include "common/Address.h"

namespace {

KVL::CString Normalized(const char* in) {
    KVL::CString out("junk");
    NormalizeAddress(in, out);
    return out;
}

}  // namespace

TEST(Address, Normalize) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"John Doe <John.Doe@Example.COM>", "John.Doe@example.com"},
        {"USER@EXAMPLE.ORG (Comment here)", "USER@example.org"},
        {"<>", ""},
        {"", ""},
        {"  plain@Host  ", "plain@host"},
        {"\"Doe, John\" john@x.org", "Doe, John john@x.org"},
        {"<a@B@C>", "a@b@c"},
        {"<'quoted'@Dom>", "quoted@dom"},
        {"<unclosed@X", "unclosed@x"},
        {"x <a@B", "x a@b"},
        {"<a@B> trailing>", "a@b"},
        {"postmaster", "postmaster"},
    };
    for (const auto& c : cases) EXPECT_STREQ(Normalized(c.in), c.out) << c.in;
}

TEST(Address, Parts) {
    EXPECT_STREQ(GetLocalPart("a@b"), "a");
    EXPECT_STREQ(GetLocalPart("abc"), "abc");
    EXPECT_STREQ(GetLocalPart("@b"), "");
    EXPECT_STREQ(GetLocalPart(""), "");
    EXPECT_STREQ(GetLocalPart(nullptr), "");
    EXPECT_STREQ(GetDomainPart("a@b@c"), "b@c");
    EXPECT_STREQ(GetDomainPart("a@"), "");
    EXPECT_STREQ(GetDomainPart("abc"), "");
    EXPECT_STREQ(GetDomainPart(nullptr), "");

    KVL::CString out;
    ChangeAddressDomain("a@b", "c.org", out);
    EXPECT_STREQ(out, "a@c.org");
    ChangeAddressDomain("a", "c.org", out);
    EXPECT_STREQ(out, "a@c.org");
    ChangeAddressDomain("", "c.org", out);
    EXPECT_STREQ(out, "@c.org");
    ChangeAddressDomain("a", "", out);
    EXPECT_STREQ(out, "a");
    ChangeAddressDomain("a@b", "", out);
    EXPECT_STREQ(out, "a@b");
}

TEST(Address, IsValid) {
    struct Case {
        const char* address;
        bool valid;
    } cases[] = {
        {"word", true},
        {"first.last@example.org", true},
        {"a+tag@sub.example.org", true},
        {"x@[127.0.0.1]", true},
        {"o'brien@x.ie", true},
        {"", false},
        {"word@", false},
        {"a.@x.org", false},
        {"a@x.org.", false},
        {"a..b@x.org", false},
        {".a@x.org", false},
        {"a@x..org", false},
        {"a b@x.org", false},
        {"\"a\"@x.org", false},
        {"a@b@c", false},
        {"a,b@x.org", false},
        {"caf\xc3\xa9@x.org", false},
        {"a@x.org\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidAddress(c.address), c.valid) << c.address;
    EXPECT_FALSE(IsValidAddress(nullptr));
}

// Address helpers that work on their arguments alone.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
        {"<a@B@C>", ""},
        {"<unclosed@X", ""},
        {"x <a@B", ""},
        {"<a@B> trailing>", ""},
        {"postmaster", "postmaster"},
        {"O\"Brien <a@B>", ""},
        {"< a@B", ""},
        {"<> a@B", ""},
        // Text that is not exactly one address names none: no address of a comment, of an
        // unquoted name or a part of a word is taken for it.
        {"x@r (a \\) <y@z>)", ""},
        {"(<y@z>) x@r", ""},
        {"x@r (a \" <y@z>)", ""},
        {"a@sub.av.test]", ""},
        {"a+1@[127.0.0.1]pat", ""},
        {"<a+1@[127.0.0.1]>", "a+1@[127.0.0.1]"},
    };
    for (const auto& c : cases) EXPECT_STREQ(Normalized(c.in), c.out) << c.in;
}

TEST(Address, NormalizingNeverMakesAnotherAddress) {
    // Every character an address may hold stays; quotes go only where they change nothing.
    // What still needs its quotes keeps them, so that no check takes it for an address.
    struct Case {
        const char* in;
        const char* out;
        bool valid;
    } cases[] = {
        {"<o'brien@Remote.TEST>", "o'brien@remote.test", true},
        {"D'Angelo@X.test", "D'Angelo@x.test", true},
        {"<'quoted'@Dom>", "'quoted'@dom", true},
        {"o'brien", "o'brien", true},
        {"\"o'neil\"", "o'neil", true},
        {"<\"o'neil\"@Remote.test>", "o'neil@remote.test", true},
        {"\"John.Doe\"@X", "John.Doe@x", true},
        {"Name <\"john.doe\"@x> (work)", "john.doe@x", true},
        {"<\"john doe\"@Remote.test>", "\"john doe\"@remote.test", false},
        {"\"sample x\"@example.test", "\"sample x\"@example.test", false},
        {"\"john doe\"", "\"john doe\"", false},
        {"<\"a,b\"@x>", "\"a,b\"@x", false},
        {"<\"a@B\"@X>", "\"a@B\"@x", false},
        {"<\"a\\\"b\"@x>", "\"a\\\"b\"@x", false},
        {"<\"a\\b\"@x>", "\"a\\b\"@x", false},
        {"\"\"@x", "\"\"@x", false},
        {"\".a\"@x", "\".a\"@x", false},
        {"\"a.\"@x", "\"a.\"@x", false},
        {"\"a..b\"@x", "\"a..b\"@x", false},
        {"\"a\tb\"@x", "\"a\tb\"@x", false},
        // Brackets, parentheses and quotes inside a quoted local part are its own.
        {"<\"a>b\"@x>", "\"a>b\"@x", false},
        {"\"<bob>\"@x", "\"<bob>\"@x", false},
        {"\"(bob)\"@x", "\"(bob)\"@x", false},
        {"\"x <evil@x>\" <real@Y>", "real@y", true},
        // Only comments at the end go; one inside or left open makes no address at all.
        {"<a@X (work)>", "a@x", true},
        {"a@X(work) (home)", "a@x", true},
        {"a(b)@x", "", false},
        {"John (Doe) john@X", "", false},
        {"x@Y (unclosed", "", false},
        {"a@x (b\\)", "", false},
        // A quote left open is no quoted string: the text names nobody.
        {"<\"bob>", "", false},
        {"bob\"@x", "", false},
        {"\"Doe, John\" john@x.org", "", false},
        {"\"bob\" x@y", "", false},
        {"jo\"hn\"@x", "", false},
        // A path's source route is dropped wherever an address in angle brackets is read (a
        // VRFY argument, an envelope recipient, a header value), as the SMTP server drops it:
        // the mailbox after it counts, read as any address.
        {"<@relay.test:Bob@Remote.TEST>", "Bob@remote.test", true},
        {"Bob <@a.test,@b.test:bob@x.test>", "bob@x.test", true},
        {"\"Bob, X\" <@a.test:bob@x.test> (work)", "bob@x.test", true},
        {"< @a.test: bob@x.test >", "bob@x.test", true},
        {"<@a.test:\"o'neil\"@x.test>", "o'neil@x.test", true},
        {"<@a.test:bob@x.test (c)>", "bob@x.test", true},
        {"<@[192.0.2.1],@[IPv6:2001:db8::1]:bob@x.test>", "bob@x.test", true},
        {"<@[IPv6:::1]:bob@x.test>", "bob@x.test", true},
        {"for <@mx.test:bob@x.test>; Mon, 1 Jan 2024", "", false},
        {"<@a.test:\"bob x\"@x.test>", "\"bob x\"@x.test", false},
        {"<@a.test:@b.test:bob@x.test>", "", false},
        {"<@a.test:b@c.test,d@e.test>", "", false},
        // No route, none in brackets, or none with a mailbox after it: no address.
        {"@a.test:bob@x.test", "", false},
        {"<@a.test>", "@a.test", false},
        {"<@a.test:>", "", false},
        {"<@a.test: (c)>", "", false},
        {"<@a.test,b@y.test:bob@x.test>", "", false},
        {"<@a test:bob@x.test>", "", false},
        {"<@[IPv6:::1:bob@x.test>", "", false},
        {"<@a[b:bob@x.test>", "", false},
        {"<@\"a:b\":bob@x.test>", "", false},
    };
    for (const auto& c : cases) {
        KVL::CString out = Normalized(c.in);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(IsValidAddress(out), c.valid) << c.in;
        // Normalised once is normalised: a reader of what a writer wrote finds the same.
        EXPECT_STREQ(Normalized(out), c.out) << c.in;
    }
}

// Reading is idempotent for every text, also one that is no address: what a program
// wrote from a text it read reads the same the next time.
TEST(Address, NormalizingTwiceReadsTheSame) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        // Text that names no single address reads as none, and none again.
        {"\"'\"@\"\\<\"\"", ""},
        {"\"\\<\\\"", ""},
        {".\"\\<\"\"\")(\"\"6@\"(')", ""},
        {"a\\<b@X", ""},
        {"\"'\"@\"<\"\"", ""},
        {"a<b@X", ""},
        {"<a@b> <c@d>", ""},
        {"\"a\"<@x", ""},
        {"\"a b\"(c) <d", ""},
        {"\"", ""},
        {"\\", ""},
        {"((x)", ""},
    };
    for (const auto& c : cases) {
        KVL::CString once = Normalized(c.in);
        EXPECT_STREQ(once, c.out) << c.in;
        EXPECT_STREQ(Normalized(once), once.GetBuffer()) << c.in;
        EXPECT_FALSE(IsValidAddress(once) && once.Find('\\') >= 0) << c.in;
    }
}

// A route is read in one pass, whatever its length.
TEST(Address, ALongSourceRouteIsDroppedInOnePass) {
    std::string hops;
    for (int i = 0; i < 100000; ++i) hops += "@hop" + std::to_string(i) + ".test,";
    EXPECT_STREQ(Normalized(("<" + hops.substr(0, hops.size() - 1) + ":bob@x.test>").c_str()), "bob@x.test");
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
        {"x@[IPv6:2001:db8::1]", true},
        {"x@[ipv6:::1]", true},
        {"x@[999.0.0.1]", false},
        {"x@[127.0.0.1", false},
        {"x@[]", false},
        {"x@[::1]", false},
        {"x@[IPv6:zz::1]", false},
        {"x@[tag:content]", false},
        {"x@a[127.0.0.1]", false},
        {"x@[127.0.0.1].org", false},
        {"x@sub.[127.0.0.1]", false},
        {"o'brien@x.ie", true},
        {"o'neil", true},
        {"'@x.ie", true},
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

TEST(Address, SingleMailbox) {
    struct Case {
        const char* address;
        bool one;
    } cases[] = {
        {"o'brien@remote.test", true},
        {"d'angelo@x.test", true},
        {"bob@x.test", true},
        {"o'brien", false},
        {"\"o'neil\"@x.test", false},
        {"\"john doe\"@x.test", false},
        {"<bob@x.test>", false},
        {"a@x.test, b@y.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSingleMailbox(c.address), c.one) << c.address;
}

TEST(Address, SenderFieldIsOneMailboxTheNullSenderOrNotOne) {
    using F = SenderForm;
    struct Case {
        std::string_view value;
        SenderForm form;
        const char* address;
    } cases[] = {
        {"bob@remote.test", F::one, "bob@remote.test"},
        {"<Bob@Remote.TEST>", F::one, "Bob@remote.test"},
        {" \t< bob@remote.test >  ", F::one, "bob@remote.test"},
        {"\r\n\t<bob@remote.test>", F::one, "bob@remote.test"},
        {"<@relay.test,@hop.test:bob@remote.test>", F::one, "bob@remote.test"},
        {"\"john.doe\"@remote.test", F::one, "john.doe@remote.test"},
        {"<o'brien@Remote.test>", F::one, "o'brien@remote.test"},
        {"\"o'neil\"@remote.test", F::one, "o'neil@remote.test"},
        {"\"john doe\"@remote.test", F::notOne, ""},
        {"<\"john doe\"@remote.test>", F::notOne, ""},
        {"\"john.doe\"", F::notOne, ""},
        {"<\"bob\"@remote.test>", F::one, "bob@remote.test"},
        {"bob@[192.0.2.1]", F::one, "bob@[192.0.2.1]"},
        // A display name before the brackets and comments after the mailbox name it alone.
        {"Bob <a@X.test>", F::one, "a@x.test"},
        {"Name <x@remote.test>", F::one, "x@remote.test"},
        {"<x@remote.test> (c)", F::one, "x@remote.test"},
        {"x@remote.test (c)", F::one, "x@remote.test"},
        {"x@remote.test(c)", F::one, "x@remote.test"},
        {"o'brien@remote.test (Mr O)", F::one, "o'brien@remote.test"},
        {"\"O'Brien, Pat\" <o'brien@remote.test>", F::one, "o'brien@remote.test"},
        {"Pat O'Brien <o'brien@remote.test> (work)", F::one, "o'brien@remote.test"},
        {"J. R. \"Bob\" Dobbs (the) <bob@remote.test> (a (nested) one) (two)", F::one, "bob@remote.test"},
        {"(a comment, with a comma) <Al.Ice@R.Test>", F::one, "Al.Ice@r.test"},
        // An address in a comment names nobody.
        {"a@x.test (b@y.test)", F::one, "a@x.test"},
        {"<a@x.test> (<b@y.test>)", F::one, "a@x.test"},
        {"Bob (b@y.test) <a@x.test>", F::one, "a@x.test"},
        // A quoted display name is text: the address is the one in the brackets.
        {"\"b@y.test\" <a@x.test>", F::one, "a@x.test"},
        {"\"<b@y.test>\" <a@x.test>", F::one, "a@x.test"},
        {"\"ceo@bank.test\" <Mallory@Evil.test>", F::one, "Mallory@evil.test"},
        {"Gr\xc3\xbc\xc3\x9f <bob@remote.test>", F::one, "bob@remote.test"},
        {"Name <\"john.doe\"@x.test> (work)", F::one, "john.doe@x.test"},
        {"<a@X.test (work)>", F::one, "a@x.test"},
        {"Name <@relay.test:bob@remote.test>", F::one, "bob@remote.test"},
        {"Mail Delivery System <>", F::null, ""},
        {"", F::null, ""},
        {"<>", F::null, ""},
        {" < > ", F::null, ""},
        // Lists, groups and every other way to name several or to hide one behind another.
        {"v0@remote0.test, v1@remote1.test", F::notOne, ""},
        {"v0@remote0.test,v1@remote1.test", F::notOne, ""},
        {"a@x.test; b@y.test", F::notOne, ""},
        {"<a@x.test>, <b@y.test>", F::notOne, ""},
        {"<a@x.test> <b@y.test>", F::notOne, ""},
        {"<a@x.test><b@y.test>", F::notOne, ""},
        {"a@x.test <b@y.test>", F::notOne, ""},
        {"Smith, John <a@x.test>", F::notOne, ""},
        {"Bob <a@x.test>, Ann <b@y.test>", F::notOne, ""},
        {"friends: Bob <a@x.test>;", F::notOne, ""},
        {"Bob [x] <a@x.test>", F::notOne, ""},
        {"(c) a@x.test", F::notOne, ""},
        {"a(c)@x.test", F::notOne, ""},
        {"a@x.test (c", F::notOne, ""},
        {"a@x.test c)", F::notOne, ""},
        {"a@x.test (\"c)", F::notOne, ""},
        {"a@x.test (c\\) d)", F::notOne, ""},
        {"\"Bob <a@x.test>", F::notOne, ""},
        {"(only a comment)", F::notOne, ""},
        {"Bob", F::notOne, ""},
        {"friends: a@x.test, b@y.test;", F::notOne, ""},
        {"undisclosed-recipients:;", F::notOne, ""},
        {"<>, <b@y.test>", F::notOne, ""},
        {"a b@x.test", F::notOne, ""},
        {"\"a,b\"@x.test", F::notOne, ""},
        {"\"a b\"@x.test", F::notOne, ""},
        {"\"a@b\"@x.test", F::notOne, ""},
        {"\"a\\\"b\"@x.test", F::notOne, ""},
        {"postmaster", F::notOne, ""},
        {"a@x.test.", F::notOne, ""},
        {"a@b@c.test", F::notOne, ""},
        {"<a@x.test", F::notOne, ""},
        {"a@x.test>", F::notOne, ""},
        {"<@relay.test:>", F::notOne, ""},
        {"<@relay.test,b@y.test:a@x.test>", F::notOne, ""},
        {std::string_view("a@x.test\0b@y.test", 17), F::notOne, ""},
        {"a@x.test\x1b", F::notOne, ""},
        {"garbage", F::notOne, ""},
    };
    for (const auto& c : cases) {
        KVL::CString address("junk");
        EXPECT_EQ(ReadSenderAddress(c.value, address), c.form) << c.value;
        EXPECT_STREQ(address, c.address) << c.value;
        // Every other reader of the field finds the same address, a source route dropped.
        KVL::CString normalized;
        NormalizeAddress(KVL::CString(c.value.data(), static_cast<unsigned>(c.value.size())), normalized);
        if (c.form == F::one) {
            EXPECT_STREQ(normalized, c.address) << c.value;
        }
    }
    // Too long to be one: the address past 254. A local part past 64 octets, which the SMTP
    // server takes in MAIL FROM (long bounce addresses have one), is still one sender.
    KVL::CString address;
    std::string local(64, 'a');
    EXPECT_EQ(ReadSenderAddress(local + "@x.test", address), F::one);
    EXPECT_EQ(ReadSenderAddress(local + "a@x.test", address), F::one);
    EXPECT_EQ(ReadSenderAddress("a@" + std::string(253, 'x'), address), F::notOne);
    std::string list;
    for (int i = 0; i < 300; ++i) list += (i ? ", v" : "v") + std::to_string(i) + "@remote" + std::to_string(i) + ".test";
    EXPECT_EQ(ReadSenderAddress(list, address), F::notOne);
}

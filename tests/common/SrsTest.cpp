// SRS addresses: the forms the delivery agent writes and what the SMTP server reads back.
#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/Digest.h"
#include "common/Srs.h"

namespace {

const char kDomain[] = "srs.example.org";
const char kKey[] = "a long shared secret";

std::string Str(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

std::string ReferenceHash(const std::string& data, const std::string& key) {
    unsigned char digest[20];
    HmacSha1(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
             reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), digest);
    unsigned char text[8] = {};
    EVP_EncodeBlock(text, digest, 3);
    return reinterpret_cast<char*>(text);
}

std::string Today() { return Str(MakeSrsTimeStamp(std::time(nullptr))); }

// The rewrite of an address and the day stamp it must carry, read on the same day: when the
// day turns between reading the clock and rewriting, both are done again.
std::pair<std::string, std::string> RewriteWithToday(const char* address) {
    for (;;) {
        std::string day = Today();
        std::string rewritten = Str(SrsRewriteAddress(address, kDomain, kKey));
        if (Today() == day) return {day, rewritten};
    }
}

}  // namespace

TEST(Srs, TimeStampIsTheDayNumberLowBitsFirst) {
    struct Case {
        long long seconds;
        const char* text;
        int day;
    } cases[] = {
        {0, "AA", 0},
        {86400, "BA", 1},
        {86400LL * 33, "BB", 33},
        {86400LL * 1023 + 86399, "77", 1023},
        {86400LL * 1024, "AA", 0},  // wraps after 1024 days
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Str(MakeSrsTimeStamp(c.seconds)), c.text) << c.seconds;
        std::string address = std::string("SRS0+abcd=") + c.text + "=example.com=joe@" + kDomain;
        EXPECT_EQ(ReadSrsTimeStamp(address.c_str()), c.day) << address;
    }
    EXPECT_EQ(ReadSrsTimeStamp("SRS0+abcd=a!=example.com=joe@x"), -1);
    EXPECT_EQ(ReadSrsTimeStamp("SRS0+abcd"), -1);
}

TEST(Srs, HashSignsWithTheWholeKey) {
    EXPECT_EQ(Str(MakeSrsHash("AB=example.com=joe", kKey)), ReferenceHash("AB=example.com=joe", kKey));
    EXPECT_EQ(MakeSrsHash("data", kKey).GetLength(), 4u);
    // Keys that agree in their first five bytes still sign differently.
    EXPECT_NE(Str(MakeSrsHash("AB=example.com=joe", "secret-one")), Str(MakeSrsHash("AB=example.com=joe", "secret-two")));
}

TEST(Srs, RewritesPlainSrs0AndSrs1Senders) {
    auto [tt, srs0] = RewriteWithToday("joe@example.com");
    std::string text = tt + "=example.com=joe";
    EXPECT_EQ(srs0, "SRS0+" + ReferenceHash(text, kKey) + "=" + text + "@" + kDomain);

    // An SRS0 address of another forwarder becomes SRS1 naming that forwarder.
    std::string theirs = "SRS0+x1y2=" + tt + "=orig.net=ann@fwd.example";
    std::string srs1Text = "fwd.example==x1y2=" + tt + "=orig.net=ann";
    std::string srs1 = Str(SrsRewriteAddress(theirs.c_str(), kDomain, kKey));
    EXPECT_EQ(srs1, "SRS1+" + ReferenceHash(srs1Text, kKey) + "=" + srs1Text + "@" + kDomain);

    // An SRS1 address only moves to our domain.
    EXPECT_EQ(Str(SrsRewriteAddress("SRS1+abcd=fwd.example==x=y=z=w@other.example", kDomain, kKey)),
              std::string("SRS1+abcd=fwd.example==x=y=z=w@") + kDomain);
    EXPECT_EQ(Str(SrsRewriteAddress("", kDomain, kKey)), "");
    // A local part without a domain keeps an empty domain field.
    EXPECT_EQ(Str(SrsRewriteAddress("joe", kDomain, kKey)).find("SRS0+"), 0u);
}

TEST(Srs, RecognisesOnlyPrefixedAddressesOfTheSrsDomain) {
    struct Case {
        const char* address;
        bool srs;
    } cases[] = {
        {"SRS0+abcd=AA=example.com=joe@srs.example.org", true},
        {"SRS0-abcd=AA=example.com=joe@SRS.Example.ORG", true},
        {"SRS1=abcd=fwd==x@srs.example.org", true},
        {"srs0+abcd=AA=example.com=joe@srs.example.org", false},  // prefixes keep their case
        {"SRS0+abcd=AA=example.com=joe@other.example", false},
        {"SRS2+abcd=AA=example.com=joe@srs.example.org", false},
        {"postmaster@srs.example.org", false},
        {"SRS0+abcd=AA=example.com=joe", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSrsAddress(c.address, kDomain), c.srs) << c.address;
}

TEST(Srs, OwnAddressesVerifyAndDecodeForgedOnesFail) {
    KVL::CString srs0 = SrsRewriteAddress("first.last=x@example.com", kDomain, kKey);
    EXPECT_TRUE(CheckSrsHash(srs0, kDomain, kKey));
    EXPECT_FALSE(CheckSrsHash(srs0, kDomain, "another key"));
    KVL::CString decoded;
    DecodeSrsAddress(decoded, srs0, kDomain);
    EXPECT_EQ(Str(decoded), "first.last=x@example.com");  // "=" in the local part survives

    // One changed character of the original local part breaks the hash.
    std::string forged = Str(srs0);
    forged[forged.find("first") ] = 'F';
    EXPECT_FALSE(CheckSrsHash(forged.c_str(), kDomain, kKey));

    // SRS1 made from another forwarder's SRS0 decodes straight to the first sender.
    std::string theirs = "SRS0+x1y2=" + Today() + "=orig.net=ann@fwd.example";
    KVL::CString srs1 = SrsRewriteAddress(theirs.c_str(), kDomain, kKey);
    EXPECT_TRUE(CheckSrsHash(srs1, kDomain, kKey));
    DecodeSrsAddress(decoded, srs1, kDomain);
    EXPECT_EQ(Str(decoded), "ann@orig.net");

    // Anything else passes unchanged.
    EXPECT_TRUE(CheckSrsHash("joe@example.com", kDomain, kKey));
    DecodeSrsAddress(decoded, "joe@example.com", kDomain);
    EXPECT_EQ(Str(decoded), "joe@example.com");
    EXPECT_EQ(Str(GetTextAfterLastEquals("a=b=c")), "c");
    EXPECT_EQ(Str(GetTextAfterLastEquals("abc")), "");
}

TEST(Srs, FieldsAreCountedAfterThePrefixWhateverItsSeparator) {
    // "SRS0=" puts a "=" before the hash; the fields after it read as in the other forms.
    KVL::CString decoded;
    for (const char* address : {"SRS0+abcd=BA=example.com=joe@srs.example.org", "SRS0=abcd=BA=example.com=joe@srs.example.org"}) {
        DecodeSrsAddress(decoded, address, kDomain);
        EXPECT_EQ(Str(decoded), "joe@example.com") << address;
        EXPECT_EQ(ReadSrsTimeStamp(address), 1) << address;
    }
    DecodeSrsAddress(decoded, "SRS1=abcd=fwd.example==x1y2=BA=orig.net=ann@srs.example.org", kDomain);
    EXPECT_EQ(Str(decoded), "ann@orig.net");
}

TEST(Srs, AgeInDaysWrapsAroundTheDayNumber) {
    const long long day = 86400;
    struct Case {
        const char* address;
        long long now;
        int age;
    } cases[] = {
        {"SRS0+abcd=BA=example.com=joe@x", 1 * day, 0},
        {"SRS0+abcd=BA=example.com=joe@x", 8 * day + 5, 7},
        {"SRS0+abcd=77=example.com=joe@x", 1024 * day + 2 * day, 3},  // made on day 1023
        // Made on the next day, before the clock was set back across midnight.
        {"SRS0+abcd=CA=example.com=joe@x", 1 * day + 86000, 0},
        {"SRS0+abcd=AA=example.com=joe@x", 1023 * day + 5, 0},
        // SRS1: the time stamp of the SRS0 address it was made from.
        {"SRS1+abcd=fwd.example==x1y2=BA=orig.net=ann@x", 5 * day, 4},
        {"SRS1+abcd=fwd.example==x1y2=b!=orig.net=ann@x", 5 * day, -1},
        {"SRS1+abcd=fwd.example=x1y2=BA=orig.net=ann@x", 5 * day, -1},
        {"SRS0+abcd=ABC=example.com=joe@x", 5 * day, -1},  // three characters: no day number
        {"joe@x", 5 * day, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(GetSrsAge(c.address, c.now), c.age) << c.address;
}

TEST(Srs, RecipientIsVerifiedAgedAndDecoded) {
    const long long now = 86400LL * 500 + 100;
    std::string today = Str(MakeSrsTimeStamp(now));
    std::string old = Str(MakeSrsTimeStamp(now - 8 * 86400LL));
    auto own = [&](const std::string& stamp, const std::string& original) {
        std::string text = stamp + "=" + original;
        return "SRS0+" + ReferenceHash(text, kKey) + "=" + text + "@" + kDomain;
    };
    struct Case {
        std::string address;
        ESrsRecipient result;
        const char* original;
    } cases[] = {
        {own(today, "example.com=joe"), ESrsRecipient::Accepted, "joe@example.com"},
        {own(Str(MakeSrsTimeStamp(now - 7 * 86400LL)), "example.com=joe"), ESrsRecipient::Accepted, "joe@example.com"},
        {own(old, "example.com=joe"), ESrsRecipient::TooOld, ""},
        {own(today, "exa mple.com=jo e"), ESrsRecipient::BadSyntax, ""},
        {"SRS0+abcd=" + today + "=example.com=joe@" + kDomain, ESrsRecipient::Forged, ""},
        {"joe@example.com", ESrsRecipient::NotSrs, ""},
        {std::string("postmaster@") + kDomain, ESrsRecipient::NotSrs, ""},
    };
    for (const auto& c : cases) {
        KVL::CString original;
        EXPECT_EQ(CheckSrsRecipient(c.address.c_str(), kDomain, kKey, 7, now, original), c.result) << c.address;
        if (c.result == ESrsRecipient::Accepted) {
            EXPECT_EQ(Str(original), c.original);
        }
    }
    // Without a domain or a key nothing is an SRS address.
    KVL::CString original;
    EXPECT_EQ(CheckSrsRecipient(own(today, "example.com=joe").c_str(), kDomain, "", 7, now, original), ESrsRecipient::NotSrs);
    EXPECT_EQ(CheckSrsRecipient(own(today, "example.com=joe").c_str(), "", kKey, 7, now, original), ESrsRecipient::NotSrs);
}

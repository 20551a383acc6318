// IMAP4 date texts: parsing with zones and daylight saving, INTERNALDATE with its zone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "corvelle/IMAP4Date.h"

namespace {

// Runs a test body in a time zone and restores the one before.
class CZone {
public:
    // Records whether TZ was set at all, not just its value, so the destructor can unset it again
    // instead of leaving an empty TZ behind; tzset makes the C library's local-time functions pick
    // up the new zone at once.
    explicit CZone(const char* zone) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the earlier TZ, or unsets it, and calls tzset again so later tests do not keep
    // running in this zone.
    ~CZone() {
        if (m_had) setenv("TZ", m_old.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

// Builds the expected instants with timegm, which ignores TZ, so the expectations stay the same
// whatever zone CZone has set; months and years are converted to struct tm's 0-based and
// 1900-based fields.
std::time_t Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// ParseImapDate yields local midnight: in CET (UTC+1) 1-Feb-2024 00:00 is 31 Jan 23:00 UTC, and in
// summer CEST (UTC+2) 1-Jul-2024 is 30 Jun 22:00 UTC.
TEST(IMAP4Date, SearchDates) {
    CZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    std::time_t t;
    ASSERT_TRUE(ParseImapDate("1-Feb-2024", t));
    EXPECT_EQ(t, Utc(2024, 1, 31, 23));
    ASSERT_TRUE(ParseImapDate("01-feb-2024", t));
    EXPECT_EQ(t, Utc(2024, 1, 31, 23));
    // Summer: midnight local daylight time.
    ASSERT_TRUE(ParseImapDate("1-Jul-2024", t));
    EXPECT_EQ(t, Utc(2024, 6, 30, 22));
    // Refused: an unknown month, ISO order, a two-digit year, a day the month lacks, trailing
    // text, empty text and day zero.
    for (const char* bad : {"1-Foo-2024", "2024-02-01", "1-Feb-24", "30-Feb-2024", "1-Feb-2024x", "", "0-Jan-2024"})
        EXPECT_FALSE(ParseImapDate(bad, t)) << bad;
}

// A header's own offset decides the instant: 10:00 +0100 is 09:00 UTC and 10:00 -0800 is 18:00
// UTC; seconds may be missing and a zone comment may follow.
TEST(IMAP4Date, HeaderAndDateTime) {
    CZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    std::time_t t;
    ASSERT_TRUE(ParseHeaderDate("Thu, 1 Feb 2024 10:00:00 +0100", t));
    EXPECT_EQ(t, Utc(2024, 2, 1, 9));
    ASSERT_TRUE(ParseHeaderDate("1 Feb 2024 10:00 -0800 (PST)", t));
    EXPECT_EQ(t, Utc(2024, 2, 1, 18));
    ASSERT_TRUE(ParseHeaderDate("Thu, 01 Feb 2024 10:00:00 GMT", t));
    EXPECT_EQ(t, Utc(2024, 2, 1, 10));
    for (const char* bad : {"", "Thu, 1 Feb 2024", "yesterday", "Thu, 1 Foo 2024 10:00:00 +0000"})
        EXPECT_FALSE(ParseHeaderDate(bad, t)) << bad;

    // The date-time form needs its zone, and a one-digit day is padded with a space: 10:00 +0530
    // on 1 Jul is 04:30 UTC.
    ASSERT_TRUE(ParseImapDateTime("01-Feb-2024 10:00:00 +0100", t));
    EXPECT_EQ(t, Utc(2024, 2, 1, 9));
    ASSERT_TRUE(ParseImapDateTime(" 1-Jul-2024 10:00:00 +0530", t));
    EXPECT_EQ(t, Utc(2024, 7, 1, 4, 30));
    for (const char* bad : {"01-Feb-2024 10:00:00", "01-Feb-2024 10:00 +0100", "1-Foo-2024 10:00:00 +0000"})
        EXPECT_FALSE(ParseImapDateTime(bad, t)) << bad;
}

// 23:59:59 -1200 on 24 Mar is already 25 Mar in UTC, yet ParseHeaderDay must give the same local
// midnight as ParseImapDate of "24-Mar-2007".
TEST(IMAP4Date, HeaderDayIsTheDateAsWritten) {
    // The zone of the header must not move the day, whatever the local zone is.
    const struct {
        const char* header;
        int month, day;
    } cases[] = {
        {"Sun, 25 Mar 2007 00:00:00 +0200", 3, 25},  {"Sat, 24 Mar 2007 23:30:00 -0500", 3, 24},
        {"Sat, 24 Mar 2007 23:59:59 -1200", 3, 24},  {"25 Mar 2007 00:00 +1400 (LINT)", 3, 25},
        {"Thu, 1 Feb 2024 10:00:00 GMT", 2, 1},
    };
    // Sun 25 Mar 2007 is the last Sunday of March, the day the CET rule here starts daylight time.
    for (const char* local : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        CZone zone(local);
        for (const auto& c : cases) {
            std::time_t t = 0, day = 0;
            char text[32];
            std::snprintf(text, sizeof text, "%d-%s-%d", c.day, c.month == 3 ? "Mar" : "Feb", c.month == 3 ? 2007 : 2024);
            ASSERT_TRUE(ParseImapDate(text, day));
            ASSERT_TRUE(ParseHeaderDay(c.header, t)) << c.header;
            EXPECT_EQ(t, day) << c.header << " in " << local;
        }
    }
    std::time_t t;
    EXPECT_FALSE(ParseHeaderDay("Thu, 1 Foo 2024 10:00:00 +0000", t));
}

TEST(IMAP4Date, InternalDateCarriesTheZoneOfThatDate) {
    {
        CZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(FormatInternalDate(Utc(2024, 1, 15, 9)), "15-Jan-2024 10:00:00 +0100");
        EXPECT_EQ(FormatInternalDate(Utc(2024, 7, 5, 9)), "05-Jul-2024 11:00:00 +0200");
    }
    {
        CZone zone("IST-5:30");
        EXPECT_EQ(FormatInternalDate(Utc(2024, 1, 15, 0)), "15-Jan-2024 05:30:00 +0530");
    }
    {
        CZone zone("EST5");
        EXPECT_EQ(FormatInternalDate(Utc(2024, 1, 15, 12)), "15-Jan-2024 07:00:00 -0500");
    }
    // A formatted INTERNALDATE parses back to the very same second.
    std::time_t t;
    CZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    std::string text = FormatInternalDate(Utc(2024, 7, 5, 9, 8, 7));
    ASSERT_TRUE(ParseImapDateTime(text.c_str(), t));
    EXPECT_EQ(t, Utc(2024, 7, 5, 9, 8, 7));
}

}  // namespace

// The syslog receiver's priority parsing, routing keys and line layout.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "kvl/CConfigFile.h"
#include "quarnel/SyslogLine.h"
#include "quarnel/SyslogRouting.h"

namespace {

// One row of the priority table: the text given to ParsePriority, the number it must return, and
// the facility and severity names that number must map to.
struct PriorityCase {
    const char* text;
    int priority;
    const char* facility;
    const char* severity;
};

// The expected names fit a facility index of priority >> 3 and a severity of the low three bits.
// For example, 27 gives index 3 ("mail") and severity 3 ("error"), and -1 gives index -1 ("*") and
// severity 7 ("debug"). An index past the named ones, such as 192 → 24, also reads "*".
TEST(SyslogRouting, PriorityFacilityAndSeverity) {
    const PriorityCase cases[] = {
        {"<27> [0A1C] Dranmoor: text", 27, "mail", "error"},
        {"<13>hello", 13, "kern", "notice"},
        {"hello", 0, "", "emergency"},  // atoi("ello")
        {"", 0, "", "emergency"},
        {"<", 0, "", "emergency"},
        {"x150 no bracket needed", 150, "local2", "info"},
        {"<  30>", 30, "mail", "info"},  // atoi skips blanks: logger's daemon.info
        {"<88>", 88, "", "emergency"},   // index 11 has no name
        {"<191>", 191, "local7", "debug"},
        {"<192>", 192, "*", "emergency"},
        {"<-1>", -1, "*", "debug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int priority = Syslog::ParsePriority(c.text);
        EXPECT_EQ(priority, c.priority);
        EXPECT_STREQ(Syslog::FacilityName(priority), c.facility);
        EXPECT_STREQ(Syslog::SeverityName(priority), c.severity);
    }
}

TEST(SyslogRouting, MostSpecificKeyWins) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> keys;
        const char* facility;
        const char* severity;
        std::string pattern;
    };
    const std::string fallback = std::string(Syslog::GetDefaultPattern());
    // Keys are "facility.severity" with "*" for either part. An exact key beats "*.severity",
    // which beats "facility.*", which beats "*.*". With no matching key the default pattern is
    // returned. An empty facility is matched by keys with nothing before the dot.
    const Case cases[] = {
        {{}, "mail", "error", fallback},
        {{{"*.*", "all.log"}}, "mail", "error", "all.log"},
        {{{"*.*", "all.log"}, {"mail.*", "mail.log"}}, "mail", "error", "mail.log"},
        {{{"mail.*", "mail.log"}, {"*.error", "errors.log"}}, "mail", "error", "errors.log"},
        {{{"*.error", "errors.log"}, {"mail.error", "mail-errors.log"}}, "mail", "error", "mail-errors.log"},
        {{{"mail.error", "mail-errors.log"}}, "mail", "info", fallback},
        {{{".*", "none.log"}, {".emergency", "none-emerg.log"}}, "", "emergency", "none-emerg.log"},
        {{{"*.*", "all.log"}, {"mail.*", "mail.log"}}, "*", "info", "all.log"},
        {{{"*.*", "logs\\day_%d.log"}}, "kern", "info", "logs/day_%d.log"},
    };
    for (const auto& c : cases) {
        KVL::CConfigFile config;
        for (const auto& kv : c.keys) config.SetString(kv.first, kv.second);
        SCOPED_TRACE(std::string(c.facility) + "." + c.severity);
        EXPECT_EQ(std::string(Syslog::ChoosePattern(config, c.facility, c.severity)), c.pattern);
    }
}

TEST(SyslogRouting, PatternExpandsWithLocalTime) {
    // Setting TZ to UTC makes the local-time expansion give fixed digits on any machine; it stays
    // set for later tests in the process.
    setenv("TZ", "UTC", 1);
    tzset();
    std::int64_t t = 1709129109;  // 2024-02-28 14:05:09 UTC
    EXPECT_EQ(std::string(Syslog::ExpandPattern("/var/log/tolvane/syslog_%Y%m%d.log", t)),
              "/var/log/tolvane/syslog_20240228.log");
    // An expansion too long to be a file name yields the empty string, not a shortened one.
    EXPECT_EQ(std::string(Syslog::ExpandPattern(std::string(200, 'a').c_str(), t)), "");  // too long for a name
    EXPECT_EQ(std::string(Syslog::ExpandPattern("", t)), "");
    // The day of the month is not padded: "Feb 3", not "Feb 03".
    EXPECT_EQ(std::string(Syslog::TimeStamp(false, 1706969109)), "Feb 3 14:05:09");  // 2024-02-03
    // The milliseconds come from the call, so only the layout is checked: 23 characters, with '-'
    // after the year and '.' before the milliseconds.
    std::string withMs = std::string(Syslog::TimeStamp(true, t));
    ASSERT_EQ(withMs.size(), 23u) << withMs;
    EXPECT_EQ(withMs[4], '-');
    EXPECT_EQ(withMs[19], '.');
}

TEST(SyslogLine, TextIsCutAtNulTrimmedAndEscaped) {
    struct Case {
        std::string datagram;
        int fullLength;
        std::string text;
    };
    // Text ends at the first NUL, and trailing blanks and line ends are trimmed while leading ones
    // stay. Control bytes are escaped as \r, \n or uppercase \xHH, so one datagram cannot forge a
    // second log line.
    const Case cases[] = {
        {"<27> [0A1C] Dranmoor: text", 0, "<27> [0A1C] Dranmoor: text"},
        {"  leading kept \r\n \t", 0, "  leading kept"},
        {std::string("<14>before\0after", 16), 0, "<14>before"},
        {"<14>one\r\nFeb 3 14:05:09 10.0.0.1 forged", 0, "<14>one\\r\\nFeb 3 14:05:09 10.0.0.1 forged"},
        {"<14>bell\a esc\x1b del\x7f", 0, "<14>bell\\x07 esc\\x1B del\\x7F"},
        {"", 0, ""},
        {" \r\n", 0, ""},
        {"<14>cut", 600, "<14>cut [cut at 7 of 600 bytes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int length = static_cast<int>(c.datagram.size());
        // A fullLength of 0 in the table means nothing was cut; a larger one, such as 600 for 7
        // bytes received, adds the "[cut at 7 of 600 bytes]" note.
        EXPECT_EQ(std::string(Syslog::DatagramText(c.datagram.data(), length, c.fullLength ? c.fullLength : length)),
                  c.text);
    }
}

TEST(SyslogLine, AddressesAndLayout) {
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.5", &v4.sin_addr);
    EXPECT_EQ(std::string(Syslog::AddressText(reinterpret_cast<sockaddr*>(&v4))), "192.168.1.5");
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8:0:0:0:0:0:1", &v6.sin6_addr);
    // IPv6 addresses come back in compressed form.
    EXPECT_EQ(std::string(Syslog::AddressText(reinterpret_cast<sockaddr*>(&v6))), "2001:db8::1");
    sockaddr other {};
    other.sa_family = AF_UNIX;
    // A family other than IPv4 or IPv6 gets the fixed "*ADDR_UNKNOWN*" text.
    EXPECT_EQ(std::string(Syslog::AddressText(&other)), "*ADDR_UNKNOWN*");
    // A line is the time stamp, address and text joined by single spaces and ended with CR LF.
    EXPECT_EQ(std::string(Syslog::FormatLine("Feb 3 14:05:09", "127.0.0.1", "<27> [0A1C] Dranmoor: text")),
              "Feb 3 14:05:09 127.0.0.1 <27> [0A1C] Dranmoor: text\r\n");
}

}  // namespace

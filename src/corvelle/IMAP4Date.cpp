// IMAP4 date texts (RFC 3501 date, date-time; RFC 5322 date).
#include "corvelle/IMAP4Date.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The index is the 0-based month as struct tm holds it, and FormatInternalDate prints the name
// from it.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads 1..maxDigits digits; false when there is none.
bool ReadNumber(const char*& p, int maxDigits, int& value, int minDigits = 1) {
    int n = 0;
    value = 0;
    while (n < maxDigits && std::isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p++ - '0');
        ++n;
    }
    // The read also fails when another digit follows the last one taken: with maxDigits 2, "123"
    // is refused rather than read as 12.
    return n >= minDigits && !std::isdigit(static_cast<unsigned char>(*p));
}

bool ReadMonth(const char*& p, int& month) {
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(p, kMonths[i], 3) == 0 && !std::isalpha(static_cast<unsigned char>(p[3]))) {
            month = i;
            p += 3;
            return true;
        }
    return false;
}

int DaysInMonth(int month, int year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule with a 0-based month: February 2000 has 29 days and February 1900 has
    // 28.
    if (month == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month];
}

bool CheckFields(int day, int month, int year, int hour, int minute, int second) {
    // A second of 60 is allowed for a leap second; the day is checked against the length of that
    // month in that year.
    return year >= 1900 && year <= 9999 && day >= 1 && day <= DaysInMonth(month, year) && hour >= 0 && hour <= 23 &&
           minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

std::time_t FromUtcFields(int day, int month, int year, int hour, int minute, int second, int zoneMinutes) {
    struct tm t = {};
    t.tm_mday = day;
    t.tm_mon = month;
    t.tm_year = year - 1900;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC, and the zone offset is then taken away: 10:00:00 at +0100
    // (60 minutes) gives 09:00:00 UTC.
    return timegm(&t) - static_cast<std::time_t>(zoneMinutes) * 60;
}

// "+hhmm" / "-hhmm", or an RFC 822 zone name; minutes east of UTC.
bool ReadZone(const char*& p, int& minutes) {
    if (*p == '+' || *p == '-') {
        int sign = *p++ == '-' ? -1 : 1;
        int value;
        const char* start = p;
        // Exactly four digits must follow the sign.
        if (!ReadNumber(p, 4, value, 4) || p - start != 4) return false;
        if (value % 100 > 59) return false;
        // "-0130": value 130 gives 1*60 + 30 = 90, and the sign makes it -90 minutes.
        minutes = sign * (value / 100 * 60 + value % 100);
        return true;
    }
    static const struct {
        const char* name;
        int offset;
    } kZones[] = {{"UT", 0},     {"GMT", 0},    {"Z", 0},      {"EST", -300}, {"EDT", -240},
                  {"CST", -360}, {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480},
                  {"PDT", -420}};
    std::size_t n = 0;
    while (std::isalpha(static_cast<unsigned char>(p[n]))) ++n;
    if (n == 0) return false;
    minutes = 0;  // unknown names mean an unknown zone: UTC (RFC 5322, 4.3)
    for (const auto& zone : kZones)
        if (std::strlen(zone.name) == n && strncasecmp(p, zone.name, n) == 0) minutes = zone.offset;
    // An unknown zone name is still consumed, so the rest of the date can be read after it.
    p += n;
    return true;
}

void SkipBlanks(const char*& p) {
    while (*p == ' ' || *p == '\t') ++p;
}

// Comments such as "(CET)" after the zone.
void SkipComments(const char*& p) {
    SkipBlanks(p);
    // Nested parentheses are counted; an unclosed comment runs to the end of the text, which then
    // counts as fully read.
    while (*p == '(') {
        int depth = 0;
        for (; *p; ++p) {
            if (*p == '(') ++depth;
            else if (*p == ')' && --depth == 0) {
                ++p;
                break;
            }
        }
        SkipBlanks(p);
    }
}

// The fields of an RFC 5322 date as written; zone in minutes east of UTC.
struct SHeaderDate {
    int day, month, year, hour, minute, second, zone;
};

bool ReadHeaderDate(const char* text, SHeaderDate& date) {
    if (text == nullptr) return false;
    const char* p = text;
    SkipComments(p);
    // An optional weekday and its comma.
    if (std::isalpha(static_cast<unsigned char>(*p))) {
        while (std::isalpha(static_cast<unsigned char>(*p))) ++p;
        SkipBlanks(p);
        // A leading word is taken as a weekday and must be followed by a comma; otherwise the date
        // is refused.
        if (*p++ != ',') return false;
        SkipBlanks(p);
    }
    int day, month, year, hour, minute, second = 0, zone = 0;
    if (!ReadNumber(p, 2, day)) return false;
    SkipBlanks(p);
    if (!ReadMonth(p, month)) return false;
    SkipBlanks(p);
    const char* yearStart = p;
    // Two to four digits are accepted for the year.
    if (!ReadNumber(p, 4, year, 2)) return false;
    if (p - yearStart == 2) year += year < 50 ? 2000 : 1900;  // obsolete two-digit years
    else if (p - yearStart == 3) year += 1900;
    SkipBlanks(p);
    if (!ReadNumber(p, 2, hour) || *p++ != ':' || !ReadNumber(p, 2, minute)) return false;
    if (*p == ':') {
        ++p;
        if (!ReadNumber(p, 2, second)) return false;
    }
    SkipBlanks(p);
    // The zone is optional: with nothing after the time, zone stays 0 and the time is read as UTC.
    if (*p && !ReadZone(p, zone)) return false;
    SkipComments(p);
    // Any text left after the zone and its comments makes the whole date invalid.
    if (*p) return false;
    if (!CheckFields(day, month, year, hour, minute, second)) return false;
    date = {day, month, year, hour, minute, second, zone};
    return true;
}

// Midnight at the start of the day in local time, whatever daylight saving that day had.
std::time_t LocalMidnight(int day, int month, int year) {
    struct tm t = {};
    t.tm_mday = day;
    t.tm_mon = month;
    t.tm_year = year - 1900;
    // A tm_isdst of -1 makes mktime decide whether daylight saving was in force on that day, so
    // midnight is correct in both summer and winter.
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace

bool ParseImapDate(const char* text, std::time_t& result) {
    if (text == nullptr) return false;
    const char* p = text;
    int day, month, year;
    if (!ReadNumber(p, 2, day) || *p++ != '-') return false;
    if (!ReadMonth(p, month) || *p++ != '-') return false;
    const char* yearStart = p;
    // The year must be exactly four digits, and nothing may follow it.
    if (!ReadNumber(p, 4, year, 4) || p - yearStart != 4 || *p) return false;
    if (!CheckFields(day, month, year, 0, 0, 0)) return false;
    result = LocalMidnight(day, month, year);
    return true;
}

bool ParseHeaderDate(const char* text, std::time_t& result) {
    SHeaderDate date;
    if (!ReadHeaderDate(text, date)) return false;
    result = FromUtcFields(date.day, date.month, date.year, date.hour, date.minute, date.second, date.zone);
    return true;
}

bool ParseHeaderDay(const char* text, std::time_t& result) {
    SHeaderDate date;
    if (!ReadHeaderDate(text, date)) return false;
    result = LocalMidnight(date.day, date.month, date.year);
    return true;
}

bool ParseImapDateTime(const char* text, std::time_t& result) {
    if (text == nullptr) return false;
    const char* p = text;
    // After the optional blank, the rest has a fixed shape: 2-digit fields, single separators, a
    // numeric zone.
    if (*p == ' ') ++p;  // a one-digit day may be written with a leading blank
    int day, month, year, hour, minute, second, zone;
    if (!ReadNumber(p, 2, day) || *p++ != '-') return false;
    if (!ReadMonth(p, month) || *p++ != '-') return false;
    const char* yearStart = p;
    if (!ReadNumber(p, 4, year, 4) || p - yearStart != 4 || *p++ != ' ') return false;
    if (!ReadNumber(p, 2, hour, 2) || *p++ != ':' || !ReadNumber(p, 2, minute, 2) || *p++ != ':' ||
        !ReadNumber(p, 2, second, 2) || *p++ != ' ')
        return false;
    // Only "+hhmm" or "-hhmm" is accepted here; a zone name such as GMT is refused even though
    // ReadZone could read it.
    if ((*p != '+' && *p != '-') || !ReadZone(p, zone) || *p) return false;
    if (!CheckFields(day, month, year, hour, minute, second)) return false;
    result = FromUtcFields(day, month, year, hour, minute, second, zone);
    return true;
}

std::string FormatInternalDate(std::time_t time) {
    struct tm t = {};
    localtime_r(&time, &t);
    // tm_gmtoff is in seconds: +3600 gives 60 minutes and is printed as "+0100", and -19800 gives
    // "-0530".
    long offset = t.tm_gmtoff / 60;  // minutes east of UTC at that moment
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[64];
    std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d %c%02ld%02ld", t.tm_mday, kMonths[t.tm_mon],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign, offset / 60, offset % 60);
    return text;
}

// The Received header, the Date check and Message-IDs.
#include "dranmoor/SMTPMailText.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dranmoor/SMTPService.h"

namespace {

// Process-wide counter shared by every thread that builds a Message-ID; fetch_add gives each call
// its own value without a lock.
std::atomic<unsigned> g_messageIdCounter{0};

}  // namespace

KVL::CString FormatReceivedSource(const char* hostName, const char* address, bool ipv6, bool resolve) {
    KVL::CString text;
    const char* prefix = ipv6 ? "IPv6:" : "";
    // A name that is only the bracketed address (no reverse entry) says nothing more.
    bool named = hostName && *hostName && strcasecmp(hostName, "unknown") != 0 && !KVL::MatchWildcard(hostName, "[*]");
    if (resolve && named)
        text.Format("%s [%s%s]", hostName, prefix, address);
    else
        text.Format("[%s%s]", prefix, address);
    return text;
}

// Builds the header value of one copy, without the "Received:" name. Continuation lines start with
// a tab, and the timestamp comes last after the semicolon.
KVL::CString FormatReceived(const CReceivedView& view) {
    // Protocol letters stack in order: EHLO over TLS with a login gives "ESMTPSA", plain HELO
    // gives "SMTP".
    KVL::CString protocol = view.bExtended ? "ESMTP" : "SMTP";
    if (view.bSecured) protocol += "S";
    if (view.bAuthenticated) protocol += "A";
    KVL::CString tls;
    // The TLS protocol and cipher are added in parentheses only for a secured session, e.g. "
    // (TLSv1.3:cipher)".
    if (view.bSecured) tls.Format(" (%s:%s)", view.strProtocol.GetBuffer(), view.strCipher.GetBuffer());
    KVL::CString clause;
    // An empty recipient leaves out the whole " for <...>" clause.
    if (!view.strRecipient.IsEmpty()) clause.Format(" for <%s>", view.strRecipient.GetBuffer());
    KVL::CString text;
    text.Format("from %s (%s)\r\n\tby %s (%s " SMTP_VERSION_FORMAT ")\r\n\twith %s%s%s;\r\n\t%s",
                view.strHelo.GetBuffer(), view.strSource.GetBuffer(), view.strServer.GetBuffer(), kSMTPProduct,
                SMTP_VERSION_ARGS, protocol.GetBuffer(), tls.GetBuffer(), clause.GetBuffer(),
                view.time.FormatMailDate().GetBuffer());
    return text;
}

// Texts of 64 characters or more are rejected before sscanf, and the %63s fields fit the 64-byte
// buffers. The weekday token keeps its comma ("Mon,"), so a date without a weekday does not match
// eight fields.
bool GetDateHeaderAge(const char* date, std::int64_t now, int& minutes) {
    if (date == nullptr || std::strlen(date) >= 64) return false;
    char weekday[64], month[64], zone[64];
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(date, "%63s %d %63s %d %d:%d:%d %63s", weekday, &day, month, &year, &hour, &minute, &second,
                    zone) != 8)
        return false;
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int mon = 0;
    // Month names are compared without case, so "jan" and "JAN" both give 1.
    for (int i = 0; i < 12; ++i)
        if (strcasecmp(month, kMonths[i]) == 0) mon = i + 1;
    long z = std::strtol(zone, nullptr, 10);
    // Turns a +HHMM zone into minutes: "+0130" gives 130 - 40 = 90, and "-0500" gives -500 + 200 =
    // -300.
    long zoneMinutes = z - 40 * (z / 100);
    struct tm tm {};
    tm.tm_mday = day;
    tm.tm_mon = mon - 1;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime choose daylight saving for the local time it assumes.
    tm.tm_isdst = -1;
    std::time_t headerTime = std::mktime(&tm);
    // mktime reports failure as -1. That case returns the maximal age, which fails the ten-day
    // check in IsDateHeaderPlausible.
    if (headerTime == static_cast<std::time_t>(-1)) {
        // A moment the conversion cannot place is as far off as it gets.
        minutes = 1 << 30;
        return true;
    }
    KVL::CTime at(now);
    int offset = at.GetZoneOffset();
    long localMinutes = offset - 40 * (offset / 100);
    // mktime read the header fields as local time. Adding back the local offset and subtracting
    // the header's zone gives the true age: a header written at 10:00 +0100 and read at 10:00 UTC
    // on a UTC host is 60 minutes old.
    long long age = (now - static_cast<std::int64_t>(headerTime)) / 60 - localMinutes + zoneMinutes;
    // The age is clamped to ±2^30 minutes so that the cast to int cannot overflow.
    if (age > (1 << 30)) age = 1 << 30;
    if (age < -(1 << 30)) age = -(1 << 30);
    minutes = static_cast<int>(age);
    return true;
}

bool IsDateHeaderPlausible(const char* date, std::int64_t now, int* pMinutes) {
    int minutes = 0;
    // A text that does not parse passes the check, and *pMinutes is left as it was.
    if (!GetDateHeaderAge(date, now, minutes)) return true;
    if (pMinutes) *pMinutes = minutes;
    // 14400 minutes is ten days back, and -60 is one hour ahead; both ends are accepted.
    return minutes <= 14400 && minutes >= -60;
}

KVL::CString MakeMessageID(const KVL::CTime& created, const char* host) {
    struct tm tm {};
    created.GetLocalTm(tm);
    KVL::CString id;
    // The fields are year, month, day, hour, minute and second of the local creation time, then
    // the counter, then the thread id. Ids made in the same second by different threads or calls
    // differ in the last two.
    id.Format("%04d%02d%02d%02d%02d%02d%04u%04d@%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
              tm.tm_min, tm.tm_sec, g_messageIdCounter.fetch_add(1), static_cast<int>(gettid()), host ? host : "");
    return id;
}

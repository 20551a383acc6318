// Time values: current time, local calendar conversion and the mail date text.
#include "kvl/CTime.h"

#include <chrono>
#include <cstdio>

#include "kvl/IStreamReader.h"
#include "kvl/IStreamWriter.h"

namespace KVL {

namespace {
// Indexed by tm_wday, where 0 is Sunday; FormatRfc822 checks that range before it indexes.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, where 0 is January; FormatRfc822 checks the range 0..11 first.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

void CTimeSpan::Load(IStreamReader& reader) { reader.Read(m_timeSpan); }
void CTimeSpan::Store(IStreamWriter& writer) const { writer.Write(m_timeSpan); }

CTime::CTime() : m_time(static_cast<std::int64_t>(std::time(nullptr))) {}

std::int64_t CTime::GetSteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// mktime normalises fields that are out of range (month 13 becomes January of the next year) and
// gives -1 when it cannot convert, which is then stored as the time.
CTime::CTime(int year, int month, int day, int hour, int minute, int second, int dst) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0: 5 March 2024 becomes tm_year 124, tm_mon
    // 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = dst;
    m_time = static_cast<std::int64_t>(mktime(&tm));
}

void CTime::Load(IStreamReader& reader) { reader.Read(m_time); }
void CTime::Store(IStreamWriter& writer) const { writer.Write(m_time); }

bool CTime::GetLocalTm(struct tm& tm) const {
    time_t t = static_cast<time_t>(m_time);
    // localtime_r fills the caller's tm, so threads share no static buffer.
    return localtime_r(&t, &tm) != nullptr;
}

CSimpleString CTime::Format(const char* format) const {
    struct tm tm {};
    if (format == nullptr || !GetLocalTm(tm)) return CSimpleString();
    char buffer[128];
    // strftime returns 0 when the text does not fit the 128 bytes or is empty; both give an empty
    // string.
    size_t n = strftime(buffer, sizeof buffer, format, &tm);
    if (n == 0) return CSimpleString();
    return CSimpleString(buffer, static_cast<unsigned>(n));
}

CSimpleString CTime::FormatRfc822() const {
    struct tm tm {};
    if (!GetLocalTm(tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return CSimpleString();
    char buffer[128];
    // %d prints the day without a leading zero, so 5 March gives "5 Mar".
    int n = std::snprintf(buffer, sizeof buffer, "%s, %d %s %04d %02d:%02d:%02d ", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A result of sizeof buffer or more means snprintf cut the text, which counts as failure.
    if (n <= 0 || n >= static_cast<int>(sizeof buffer)) return CSimpleString();
    return CSimpleString(buffer, static_cast<unsigned>(n));
}

int CTime::GetZoneOffset() const {
    struct tm tm {};
    if (!GetLocalTm(tm)) return 0;
    // tm_gmtoff is seconds east of UTC. For -12600 (UTC-3:30): minutes -210, sign -1, 210 gives
    // 3*100 + 30 = 330, returned as -330.
    long minutes = tm.tm_gmtoff / 60;
    long sign = minutes < 0 ? -1 : 1;
    minutes *= sign;
    return static_cast<int>(sign * ((minutes / 60) * 100 + minutes % 60));
}

CSimpleString CTime::FormatZone() const {
    CSimpleString s;
    // The plus flag always prints a sign and the 0 flag pads to five characters: 530 gives
    // "+0530", 0 gives "+0000".
    s.Format("%+05d", GetZoneOffset());
    return s;
}

CSimpleString CTime::FormatMailDate() const {
    CSimpleString date = FormatRfc822();
    // A failed date stays empty rather than becoming a bare zone.
    if (date.IsEmpty()) return date;
    return date + FormatZone();
}

}  // namespace KVL

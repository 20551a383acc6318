// Points in time and time spans as 64-bit seconds, serialisable, with the date text
// that mail headers carry.
#pragma once
#include <cstdint>
#include <ctime>

#include "kvl/CSimpleString.h"
#include "kvl/ISerializable.h"

namespace KVL {

class CTimeSpan : public ISerializable {
public:
    CTimeSpan() : m_timeSpan(0) {}
    explicit CTimeSpan(std::int64_t seconds) : m_timeSpan(seconds) {}
    CTimeSpan(long days, int hours, int minutes, int seconds)
        : m_timeSpan(((static_cast<std::int64_t>(days) * 24 + hours) * 60 + minutes) * 60 + seconds) {}

    std::int64_t GetTimeSpan() const { return m_timeSpan; }
    std::int64_t GetTotalSeconds() const { return m_timeSpan; }
    std::int64_t GetTotalMinutes() const { return m_timeSpan / 60; }
    std::int64_t GetTotalHours() const { return m_timeSpan / 3600; }
    std::int64_t GetDays() const { return m_timeSpan / 86400; }

    void Load(IStreamReader& reader) override;
    void Store(IStreamWriter& writer) const override;

    CTimeSpan operator+(const CTimeSpan& o) const { return CTimeSpan(m_timeSpan + o.m_timeSpan); }
    CTimeSpan operator-(const CTimeSpan& o) const { return CTimeSpan(m_timeSpan - o.m_timeSpan); }
    auto operator<=>(const CTimeSpan& o) const { return m_timeSpan <=> o.m_timeSpan; }
    bool operator==(const CTimeSpan& o) const { return m_timeSpan == o.m_timeSpan; }

private:
    std::int64_t m_timeSpan;
};

class CTime : public ISerializable {
public:
    // The current time.
    CTime();
    explicit CTime(std::int64_t seconds) : m_time(seconds) {}
    // Local calendar time; dst -1 lets the zone rules decide.
    CTime(int year, int month, int day, int hour, int minute, int second, int dst = -1);

    static CTime GetCurrentTime() { return CTime(); }
    // Seconds on the monotonic clock, for waits kept in memory: setting the clock back or
    // forward neither stretches nor ends them. Not a point in time; only differences count.
    static std::int64_t GetSteadySeconds();
    std::int64_t GetTime() const { return m_time; }

    void Load(IStreamReader& reader) override;
    void Store(IStreamWriter& writer) const override;

    // Broken-down local time; false when the value cannot be converted.
    bool GetLocalTm(struct tm& tm) const;
    // strftime of the local time; empty when the conversion or the printing fails.
    CSimpleString Format(const char* format) const;
    // "Tue, 5 Mar 2024 14:07:09 " in local time: English names, no leading zero in the
    // day, a trailing blank and no zone (callers add the zone); empty on failure.
    CSimpleString FormatRfc822() const;
    // The local offset from UTC at this time as hours x 100 + minutes (+0530 -> 530,
    // -0330 -> -330), daylight saving time included.
    int GetZoneOffset() const;
    // GetZoneOffset printed "%+05d": "+0100", "+0530", "-0500".
    CSimpleString FormatZone() const;
    // The full Date header text: FormatRfc822 followed by FormatZone.
    CSimpleString FormatMailDate() const;

    CTimeSpan operator-(const CTime& o) const { return CTimeSpan(m_time - o.m_time); }
    CTime operator+(const CTimeSpan& s) const { return CTime(m_time + s.GetTimeSpan()); }
    CTime operator-(const CTimeSpan& s) const { return CTime(m_time - s.GetTimeSpan()); }
    auto operator<=>(const CTime& o) const { return m_time <=> o.m_time; }
    bool operator==(const CTime& o) const { return m_time == o.m_time; }

private:
    std::int64_t m_time;
};

}  // namespace KVL

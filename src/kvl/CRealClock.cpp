// The real clock: boot clock seconds carried on from a mark, the system clock only across a reboot.
#include "kvl/CRealClock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace KVL {

namespace {

// The kernel's id of this boot, read once: it does not change while the process lives.
const CSimpleString& BootId() {
    static const CSimpleString id = [] {
        char text[64] = {};
        if (std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
            if (std::fgets(text, sizeof text, f) == nullptr) text[0] = 0;
            std::fclose(f);
        }
        text[std::strcspn(text, " \t\r\n")] = 0;
        return CSimpleString(text);
    }();
    return id;
}

}  // namespace

CClockReading CClockReading::Now() {
    CClockReading reading;
    reading.nWall = static_cast<std::int64_t>(std::time(nullptr));
    reading.nBoot = BootSeconds();
    reading.strBootId = BootId();
    return reading;
}

std::int64_t CClockReading::BootSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
}

CRealClock::CRealClock(const CClockReading& start)
    : m_nTime(start.nWall), m_nBoot(start.nBoot), m_strBootId(start.strBootId) {}

bool CRealClock::Parse(const char* mark) {
    long long time = 0;
    long long boot = 0;
    char id[64] = {};
    if (mark == nullptr) return false;
    int fields = std::sscanf(mark, "%lld %lld %63s", &time, &boot, id);
    if (fields < 2 || boot < 0) return false;
    m_nTime = time;
    m_nBoot = boot;
    m_strBootId = fields == 3 ? id : "";
    return true;
}

CSimpleString CRealClock::Format() const {
    CSimpleString text;
    text.Format("%lld %lld", static_cast<long long>(m_nTime), static_cast<long long>(m_nBoot));
    if (!m_strBootId.IsEmpty()) {
        text += ' ';
        text += m_strBootId;
    }
    return text;
}

bool CRealClock::IsOfBoot(const CClockReading& reading) const {
    return !m_strBootId.IsEmpty() && m_strBootId == reading.strBootId && reading.nBoot >= m_nBoot;
}

std::int64_t CRealClock::Advance(const CClockReading& reading) {
    if (IsOfBoot(reading)) m_nTime += reading.nBoot - m_nBoot;
    else m_nTime = std::max(m_nTime, reading.nWall);
    m_nBoot = reading.nBoot;
    m_strBootId = reading.strBootId;
    m_nWallAhead = reading.nWall - m_nTime;
    return m_nTime;
}

}  // namespace KVL

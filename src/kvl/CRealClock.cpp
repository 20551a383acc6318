// The real clock: boot clock seconds carried on from a mark, the system clock only across a reboot.
#include "kvl/CRealClock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace KVL {

namespace {

// The seconds a time namespace (a container's) moves the boot clock by; 0 outside one.
long long BootClockOffset() {
    long long offset = 0;
    if (std::FILE* f = std::fopen("/proc/self/timens_offsets", "re")) {
        char line[128];
        long long seconds = 0;
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "boottime %lld", &seconds) == 1) offset = seconds;
        std::fclose(f);
    }
    return offset;
}

// The kernel's id of this boot, read once: it does not change while the process lives. In a
// time namespace whose boot clock is moved, the offset is part of it: that boot clock and
// the machine's are not one clock, and a record kept by programs of both would otherwise
// run on by their difference at each change between them.
const CSimpleString& BootId() {
    static const CSimpleString id = [] {
        char text[64] = {};
        if (std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
            if (std::fgets(text, sizeof text, f) == nullptr) text[0] = 0;
            std::fclose(f);
        }
        text[std::strcspn(text, " \t\r\n")] = 0;
        CSimpleString boot(text);
        long long offset = BootClockOffset();
        if (!boot.IsEmpty() && offset != 0) {
            CSimpleString moved;
            moved.Format("%s%+lld", boot.GetBuffer(), offset);
            boot = moved;
        }
        return boot;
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
    if (mark == nullptr) return false;
    // Read by strtoll, which says when a number does not fit: a damaged line of huge
    // numbers is no mark, and no sum of a mark's time overflows.
    char* end = nullptr;
    errno = 0;
    long long time = std::strtoll(mark, &end, 10);
    if (end == mark || errno != 0 || time < -kMostSeconds || time > kMostSeconds) return false;
    const char* rest = end;
    long long boot = std::strtoll(rest, &end, 10);
    if (end == rest || errno != 0 || boot < 0 || boot > kMostSeconds) return false;
    char id[64] = {};
    int fields = std::sscanf(end, "%63s", id);
    m_nTime = time;
    m_nBoot = boot;
    m_strBootId = fields == 1 ? id : "";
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

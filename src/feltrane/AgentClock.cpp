// CAgentClock: the agent's real clock mark on disk.
#include "AgentClock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"
#include "kvl/CTextFile.h"

namespace {

constexpr const char kBehind[] = " behind ";

// The first line of the file; empty when there is none (or no regular file: a FIFO at the
// name must not hold the start up).
std::string ReadLine(const char* path) {
    KVL::CTextFile file;
    KVL::CFileStamp stamp;
    if (!KVL::CStorableFile::OpenForLoad(file, path, stamp)) return std::string();
    std::string line;
    bool cut = false;
    if (!file.ReadBoundedLine(line, 200, 0, cut) || cut) line.clear();
    try {
        file.Close();
    } catch (const KVL::CFileException&) {
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The step back the line keeps; false when it keeps none that any clock could show.
bool ParseBehind(const std::string& line, std::int64_t& behind, std::int64_t& until) {
    std::size_t at = line.find(kBehind);
    if (at == std::string::npos) return false;
    long long seconds = 0, time = 0;
    char more = 0;
    if (std::sscanf(line.c_str() + at + sizeof kBehind - 1, "%lld %lld %c", &seconds, &time, &more) != 2) return false;
    if (seconds <= 0 || seconds > KVL::CRealClock::kMostSeconds || time < -KVL::CRealClock::kMostSeconds ||
        time > KVL::CRealClock::kMostSeconds)
        return false;
    behind = seconds;
    until = time;
    return true;
}

}  // namespace

std::int64_t CAgentClock::Start(const char* path, const KVL::CClockReading& reading) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_strPath = path;
    KVL::CRealClock clock(reading);
    std::string line = ReadLine(path);
    // The mark is the line up to the step back, if any: a reader of the mark alone ignores it.
    bool carried = clock.Parse(line.substr(0, line.find(kBehind)).c_str()) && clock.IsOfBoot(reading);
    std::int64_t now = clock.Advance(reading);
    m_nBehind = m_nBehindUntil = 0;
    if (carried && now >= reading.nWall - kMostBehind) {
        m_strMark = clock.Format();  // moved to this reading, the same clock
        if (!ParseBehind(line, m_nBehind, m_nBehindUntil)) m_nBehind = m_nBehindUntil = 0;
        m_nWrittenBehind = m_nBehind;
        m_nWrittenUntil = m_nBehindUntil;
        return now;
    }
    if (now < reading.nWall - kMostBehind) {
        KVL::GetLogger().Warning("'%s' is far behind the system clock: taken as damaged, marked anew", path);
        clock = KVL::CRealClock(reading);
        now = clock.Advance(reading);
    }
    m_strMark = clock.Format();
    m_nWrittenBehind = m_nWrittenUntil = 0;
    if (!Write())
        KVL::GetLogger().Warning("could not write '%s' (%s): a clock step made before the next start ages mail",
                                 path, std::strerror(errno));
    return now;
}

void CAgentClock::Saw(std::int64_t wall, std::int64_t real) {
    if (real - wall <= kDrift) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_strPath.empty()) return;
    m_nBehind = std::max(m_nBehind, real - wall);
    m_nBehindUntil = std::max(m_nBehindUntil, wall);
    // Written when it moved by more than drift: a clock kept back writes now and then, not at each mail.
    if (m_nBehind - m_nWrittenBehind <= kDrift && m_nBehindUntil - m_nWrittenUntil <= kDrift) return;
    if (Write()) {
        m_nWrittenBehind = m_nBehind;
        m_nWrittenUntil = m_nBehindUntil;
    } else {
        KVL::GetLogger().Warning("could not write '%s' (%s): a start after the clock is set right ages mail "
                                 "queued while it was back",
                                 m_strPath.c_str(), std::strerror(errno));
        m_nWrittenBehind = m_nBehind;  // tried again once it moves on by as much
        m_nWrittenUntil = m_nBehindUntil;
    }
}

std::int64_t CAgentClock::MostAge(std::int64_t fileTime, std::int64_t real) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_nBehind == 0 || fileTime > m_nBehindUntil) return std::numeric_limits<std::int64_t>::max();
    return real - fileTime - m_nBehind;
}

bool CAgentClock::Write() const {
    std::string text = m_strMark.GetBuffer();
    if (m_nBehind > 0)
        text += kBehind + std::to_string(m_nBehind) + ' ' + std::to_string(m_nBehindUntil);
    text += '\n';
    return KVL::CStorableFile::ReplaceWith(m_strPath.c_str(), text.data(), text.size(), "CAgentClock");
}

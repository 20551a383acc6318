// CAgentClock: the agent's real clock mark on disk.
#include "AgentClock.h"

#include <algorithm>
#include <iterator>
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
// The longest line taken: the mark and every step back kept, at their longest.
constexpr std::size_t kMostLine = 128 + CAgentClock::kMostSteps * 32;

// The first line of the file; empty when there is none (or no regular file: a FIFO at the
// name must not hold the start up).
std::string ReadLine(const char* path) {
    KVL::CTextFile file;
    KVL::CFileStamp stamp;
    if (!KVL::CStorableFile::OpenForLoad(file, path, stamp)) return std::string();
    std::string line;
    bool cut = false;
    if (!file.ReadBoundedLine(line, kMostLine, 0, cut) || cut) line.clear();
    try {
        file.Close();
    } catch (const KVL::CFileException&) {
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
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
    m_steps.clear();
    if (carried && now >= reading.nWall - kMostBehind) {
        m_strMark = clock.Format();  // moved to this reading, the same clock
        if (!ParseSteps(line, m_steps)) m_steps.clear();
        m_written = m_steps;
        return now;
    }
    if (now < reading.nWall - kMostBehind) {
        KVL::GetLogger().Warning("'%s' is far behind the system clock: taken as damaged, marked anew", path);
        clock = KVL::CRealClock(reading);
        now = clock.Advance(reading);
    }
    m_strMark = clock.Format();
    m_written.clear();
    if (!Write())
        KVL::GetLogger().Warning("could not write '%s' (%s): a clock step made before the next start ages mail",
                                 path, std::strerror(errno));
    return now;
}

bool CAgentClock::ParseSteps(const std::string& line, std::vector<CStepBack>& steps) {
    steps.clear();
    std::size_t at = line.find(kBehind);
    if (at == std::string::npos) return true;
    const char* text = line.c_str() + at + sizeof kBehind - 1;
    while (*text != 0) {
        long long behind = 0, until = 0;
        int used = 0;
        if (std::sscanf(text, "%lld %lld%n", &behind, &until, &used) != 2) return false;
        text += used;
        if (*text == ' ') ++text;
        bool fits = behind > 0 && behind <= KVL::CRealClock::kMostSeconds && until >= -KVL::CRealClock::kMostSeconds &&
                    until <= KVL::CRealClock::kMostSeconds;
        bool ordered = steps.empty() || (until > steps.back().until && behind < steps.back().behind);
        if (!fits || !ordered || steps.size() == kMostSteps) return false;
        steps.push_back(CStepBack{behind, until});
    }
    return true;
}

void CAgentClock::Saw(std::int64_t wall, std::int64_t real) {
    std::int64_t behind = real - wall;
    if (behind <= kDrift) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_strPath.empty()) return;
    // Each mail dated up to wall already counts a step at least as large: nothing new.
    auto later = std::find_if(m_steps.begin(), m_steps.end(), [wall](const CStepBack& s) { return s.until >= wall; });
    if (later != m_steps.end() && later->behind >= behind) return;
    // The steps seen up to wall and no larger by more than drift are merged into this one;
    // those of later times, all smaller, stay after it.
    auto merged = later;
    const std::int64_t seen = behind;
    while (merged != m_steps.begin() && std::prev(merged)->behind <= seen + kDrift) {
        --merged;
        behind = std::max(behind, merged->behind);
    }
    m_steps.insert(m_steps.erase(merged, later), CStepBack{behind, wall});
    if (m_steps.size() > kMostSteps) {
        m_steps[1].behind = m_steps[0].behind;
        m_steps.erase(m_steps.begin());
    }
    // Written when more than the last step's time moved on by drift: a clock kept back
    // writes now and then, not at each mail.
    bool moved = m_steps.size() != m_written.size();
    for (std::size_t i = 0; !moved && i < m_steps.size(); ++i)
        moved = m_steps[i].behind != m_written[i].behind || m_steps[i].until - m_written[i].until > kDrift;
    if (!moved) return;
    if (!Write())
        KVL::GetLogger().Warning("could not write '%s' (%s): a start after the clock is set right ages mail "
                                 "queued while it was back",
                                 m_strPath.c_str(), std::strerror(errno));
    m_written = m_steps;  // a failed write is tried again once the steps move on
}

std::int64_t CAgentClock::MostAge(std::int64_t fileTime, std::int64_t real) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const CStepBack& step : m_steps)
        if (step.until >= fileTime) return real - fileTime - step.behind;
    return std::numeric_limits<std::int64_t>::max();
}

bool CAgentClock::Write() const {
    std::string text = m_strMark.GetBuffer();
    if (!m_steps.empty()) text += kBehind;
    for (std::size_t i = 0; i < m_steps.size(); ++i) {
        if (i != 0) text += ' ';
        text += std::to_string(m_steps[i].behind) + ' ' + std::to_string(m_steps[i].until);
    }
    text += '\n';
    return KVL::CStorableFile::ReplaceWith(m_strPath.c_str(), text.data(), text.size(), "CAgentClock");
}

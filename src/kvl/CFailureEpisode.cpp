// CFailureEpisode: a failure that repeats is told once per cause, not once per turn.
#include "kvl/CFailureEpisode.h"

#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"
#include "kvl/CTime.h"

namespace KVL {

// Clamps the configured value to 0..3600 seconds, so -5 gives 0 and 7200 gives 3600.
int CFailureEpisode::GetHoldSeconds() {
    int hold = GetConfig().GetInt("Log.Failure.Hold", kDefaultHoldSeconds);
    return hold < 0 ? 0 : hold > 3600 ? 3600 : hold;
}

CFailureEpisode::CFailureEpisode(const char* what, int hold, Clock clock)
    : m_strWhat(what), m_nHold(hold >= 0 ? hold : GetHoldSeconds()), m_clock(std::move(clock)) {
    // Without a clock given, the steady clock is used, so a change of wall time cannot end or
    // stretch an episode.
    if (!m_clock) m_clock = [] { return CTime::GetSteadySeconds(); };
}

bool CFailureEpisode::Run(const char* subject, const std::function<void()>& work) {
    try {
        work();
    } catch (const CException& e) {
        Failed(subject, e);
        return false;
    } catch (const std::exception& e) {
        // Memory short (std::bad_alloc), a system error of the standard library. A thread
        // cancelled in a stop unwinds with no std::exception and passes through.
        Failed(subject, e);
        return false;
    }
    Succeeded();
    return true;
}

bool CFailureEpisode::Failed(const char* subject, const CException& e) {
    char text[1024];
    e.Format(text, sizeof text);
    char cause[1024];
    // A lock-file failure gives its cause through FormatCause, apart from the text that is logged;
    // every other exception uses its full text as the cause.
    if (const auto* lockFile = dynamic_cast<const CLockFileException*>(&e)) lockFile->FormatCause(cause, sizeof cause);
    else e.Format(cause, sizeof cause);
    return Note(subject, cause, text);
}

bool CFailureEpisode::Failed(const char* subject, const std::exception& e) {
    std::string text = e.what();
    return Note(subject, text, text);
}

bool CFailureEpisode::Note(const char* subject, const std::string& cause, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mx);
    ++m_nFailures;
    m_nWellSince = -1;
    // The cause never reads empty: that marks no episode.
    std::string key = "=" + cause;
    // The same cause again is only counted, and the well period starts over; nothing is logged.
    if (key == m_strCause) return false;
    m_strCause = key;
    if (subject != nullptr && *subject != 0)
        GetLogger().Error("%s of '%s' failed: %s; tried again later, not told again until it works",
                          m_strWhat.c_str(), subject, text.c_str());
    else
        GetLogger().Error("%s failed: %s; tried again later, not told again until it works", m_strWhat.c_str(),
                          text.c_str());
    return true;
}

void CFailureEpisode::Succeeded() {
    std::lock_guard<std::mutex> lock(m_mx);
    if (m_strCause.empty()) return;
    std::int64_t now = m_clock();
    // Only the first success after a failure starts the well period; later successes keep that
    // start.
    if (m_nWellSince < 0) m_nWellSince = now;
    EndIfHeld(now);
}

void CFailureEpisode::Poll() {
    std::lock_guard<std::mutex> lock(m_mx);
    // Does nothing until a success has started the well period.
    if (m_strCause.empty() || m_nWellSince < 0) return;
    EndIfHeld(m_clock());
}

void CFailureEpisode::EndIfHeld(std::int64_t now) {
    // With a hold of 60 and a well period starting at 100, a check at 150 keeps the episode and
    // one at 160 ends it.
    if (now - m_nWellSince < m_nHold) return;
    GetLogger().Notice("%s works again after %lu failed turns", m_strWhat.c_str(), m_nFailures);
    m_strCause.clear();
    m_nFailures = 0;
    m_nWellSince = -1;
}

bool CFailureEpisode::IsFailing() const {
    std::lock_guard<std::mutex> lock(m_mx);
    return !m_strCause.empty();
}

}  // namespace KVL

// The ages of outgoing mails on the boot clock, shared by the delivery threads.
#include "MailAges.h"

#include <algorithm>

#include "AgentClock.h"

// When the name is new or its file time changed, the age is wall less fileTime (capped by real
// time once set, and by the clock's MostAge), floored at 0, then taken from boot. For example,
// boot 5000, wall 1000 and fileTime 700 give age 300 and born 4700. Otherwise the stored born
// stands.
std::int64_t CMailAges::BornAt(const KVL::CString& name, std::int64_t fileTime, std::int64_t wall, std::int64_t boot) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto [it, added] = m_mails.try_emplace(std::string(name.GetBuffer(), name.GetLength()));
    CSighting& mail = it->second;
    std::int64_t real = boot + m_nRealLessBoot;
    if (m_pClock != nullptr) m_pClock->Saw(wall, real);
    if (added || mail.fileTime != fileTime) {
        std::int64_t age = (m_bRealClock ? std::min(wall, real) : wall) - fileTime;
        if (m_pClock != nullptr) age = std::min(age, m_pClock->MostAge(fileTime, real));
        mail = CSighting{fileTime, boot - std::max<std::int64_t>(age, 0), boot};
    }
    mail.seen = boot;
    std::int64_t born = mail.born;
    // Pruning comes after seen is set, so the current mail, whose seen equals boot, is kept.
    if (m_mails.size() >= m_nPruneAt) Prune(boot);
    return born;
}

void CMailAges::SetRealClock(std::int64_t realLessBoot, CAgentClock* clock) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bRealClock = true;
    m_nRealLessBoot = realLessBoot;
    m_pClock = clock;
}

void CMailAges::Forget(const KVL::CString& name) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_mails.erase(std::string(name.GetBuffer(), name.GetLength()));
}

std::size_t CMailAges::GetCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_mails.size();
}

void CMailAges::Prune(std::int64_t boot) {
    std::erase_if(m_mails, [boot](const auto& entry) { return boot - entry.second.seen > kForgetAfter; });
    // The next prune waits until the map doubles what survived, never below 1024 entries.
    m_nPruneAt = std::max<std::size_t>(1024, 2 * m_mails.size());
}

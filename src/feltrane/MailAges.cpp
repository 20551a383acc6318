// The ages of outgoing mails on the boot clock, shared by the delivery threads.
#include "MailAges.h"

#include <algorithm>

std::int64_t CMailAges::BornAt(const KVL::CString& name, std::int64_t fileTime, std::int64_t wall, std::int64_t boot) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto [it, added] = m_mails.try_emplace(std::string(name.GetBuffer(), name.GetLength()));
    CSighting& mail = it->second;
    if (added || mail.fileTime != fileTime) {
        std::int64_t now = m_bRealClock ? std::min(wall, boot + m_nRealLessBoot) : wall;
        mail = CSighting{fileTime, boot - std::max<std::int64_t>(now - fileTime, 0), boot};
    }
    mail.seen = boot;
    std::int64_t born = mail.born;
    if (m_mails.size() >= m_nPruneAt) Prune(boot);
    return born;
}

void CMailAges::SetRealClock(std::int64_t realLessBoot) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bRealClock = true;
    m_nRealLessBoot = realLessBoot;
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
    m_nPruneAt = std::max<std::size_t>(1024, 2 * m_mails.size());
}

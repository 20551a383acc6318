// CUnreachableHosts: a map of addresses to the end of their spell, pruned as it is read and
// as it grows.
#include "smtpclient/UnreachableHosts.h"

#include <iterator>

#include "kvl/CLogger.h"

void CUnreachableHosts::Remember(const std::string& address, const char* hostName, std::int64_t now) {
    if (m_nSeconds <= 0) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    // Spells that ended are forgotten now and then, so the map holds the hosts silent
    // lately, not every host ever silent.
    if (m_mapUntil.size() >= 1024) {
        for (auto old = m_mapUntil.begin(); old != m_mapUntil.end();)
            old = old->second <= now ? m_mapUntil.erase(old) : std::next(old);
    }
    auto [it, fresh] = m_mapUntil.emplace(address, now + m_nSeconds);
    if (!fresh) {
        // Threads that tried the host at the same time do not tell it again.
        bool spell = it->second > now;
        it->second = now + m_nSeconds;
        if (spell) return;
    }
    KVL::GetLogger().Warning("mail exchanger %s [%s] did not answer, its other mails wait %d seconds",
                             hostName ? hostName : "", address.c_str(), m_nSeconds);
}

bool CUnreachableHosts::IsRemembered(const std::string& address, std::int64_t now, std::int64_t* until) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_mapUntil.find(address);
    if (it == m_mapUntil.end()) return false;
    if (it->second > now) {
        if (until != nullptr) *until = it->second;
        return true;
    }
    m_mapUntil.erase(it);
    return false;
}

// CUnreachableHosts: a map of addresses to the end of their spell, pruned as it is read and
// as it grows.
#include "smtpclient/UnreachableHosts.h"

#include <iterator>

#include "kvl/CLogger.h"

bool CUnreachableHosts::Extend(const std::string& address, std::int64_t now, int atLeast, std::int64_t& until) {
    // Spells that ended are forgotten now and then, so the map holds the hosts silent
    // lately, not every host ever silent.
    if (m_mapUntil.size() >= 1024) {
        for (auto old = m_mapUntil.begin(); old != m_mapUntil.end();)
            old = old->second <= now ? m_mapUntil.erase(old) : std::next(old);
    }
    until = now + (atLeast > m_nSeconds ? atLeast : m_nSeconds);
    auto [it, fresh] = m_mapUntil.emplace(address, until);
    if (fresh) return true;
    bool spell = it->second > now;
    if (it->second < until) it->second = until;
    until = it->second;
    return !spell;
}

std::int64_t CUnreachableHosts::Remember(const std::string& address, const char* hostName, std::int64_t now,
                                         int atLeast) {
    if (m_nSeconds <= 0) return 0;
    std::int64_t until;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Threads that tried the host at the same time do not tell it again.
        if (!Extend(address, now, atLeast, until)) return until;
    }
    KVL::GetLogger().Warning("mail exchanger %s [%s] did not answer, its other mails wait %d seconds",
                             hostName ? hostName : "", address.c_str(), static_cast<int>(until - now));
    return until;
}

void CUnreachableHosts::Prolong(const std::string& address, std::int64_t now, int atLeast) {
    if (m_nSeconds <= 0) return;
    std::int64_t until;
    std::lock_guard<std::mutex> guard(m_mutex);
    Extend(address, now, atLeast, until);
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

// CUnreachableHosts: a map of addresses to the end of their spell, pruned as it is read and
// as it grows.
#include "smtpclient/UnreachableHosts.h"

#include <iterator>
#include <mutex>
#include <utility>

#include "kvl/CLogger.h"

bool CUnreachableHosts::Extend(const std::string& address, std::int64_t now, int atLeast, bool proven,
                               std::int64_t& until) {
    // Spells that ended are forgotten now and then, so the map holds the hosts silent
    // lately, not every host ever silent.
    if (m_mapSpells.size() >= 1024) {
        for (auto old = m_mapSpells.begin(); old != m_mapSpells.end();)
            old = old->second.until <= now ? m_mapSpells.erase(old) : std::next(old);
    }
    until = now + (atLeast > m_nSeconds ? atLeast : m_nSeconds);
    auto [it, fresh] = m_mapSpells.emplace(address, Spell{until, proven});
    if (fresh) return true;
    Spell& spell = it->second;
    bool going = spell.until > now;
    // A suspicion does not outlive its spell; a proof holds for the rest of it.
    spell.proven = going ? spell.proven || proven : proven;
    if (spell.until < until) spell.until = until;
    until = spell.until;
    return !going;
}

std::int64_t CUnreachableHosts::Remember(const std::string& address, const char* hostName, std::int64_t now,
                                         int atLeast, bool proven) {
    if (m_nSeconds <= 0) return 0;
    std::int64_t until;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Threads that tried the host at the same time do not tell it again.
        if (!Extend(address, now, atLeast, proven, until)) return until;
    }
    KVL::GetLogger().Warning("mail exchanger %s [%s] did not answer, its other mails wait %d seconds",
                             hostName ? hostName : "", address.c_str(), static_cast<int>(until - now));
    return until;
}

void CUnreachableHosts::Prolong(const std::string& address, std::int64_t now, int atLeast) {
    if (m_nSeconds <= 0) return;
    std::int64_t until;
    std::lock_guard<std::mutex> guard(m_mutex);
    Extend(address, now, atLeast, false, until);
}

bool CUnreachableHosts::IsRemembered(const std::string& address, std::int64_t now, std::int64_t* until,
                                     bool provenOnly) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_mapSpells.find(address);
    if (it == m_mapSpells.end()) return false;
    if (it->second.until > now) {
        if (provenOnly && !it->second.proven) return false;
        if (until != nullptr) *until = it->second.until;
        return true;
    }
    m_mapSpells.erase(it);
    return false;
}

void CUnreachableHosts::TakeSpells(CUnreachableHosts& from) {
    if (&from == this) return;
    std::scoped_lock lock(m_mutex, from.m_mutex);
    m_mapSpells = std::move(from.m_mapSpells);
    from.m_mapSpells.clear();
}

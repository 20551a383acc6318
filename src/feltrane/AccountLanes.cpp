// Account lanes: files join the lane of each account they go to and may be taken once
// they lead every one of their lanes. The file listed first of all that waits always
// leads its lanes, so some file can always go.
#include "AccountLanes.h"

#include <algorithm>
#include <chrono>

bool CAccountLanes::IsFirstInEveryLane(const std::string& name, const Entry& entry) const {
    for (const std::string& account : entry.accounts) {
        auto lane = m_lanes.find(account);
        if (lane == m_lanes.end() || lane->second.empty() || lane->second.front() != name) return false;
    }
    return true;
}

bool CAccountLanes::Add(const std::string& name, const std::vector<std::string>& accounts) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_files.count(name) != 0) return false;
    Entry entry;
    entry.order = m_nNextOrder++;
    entry.accounts = accounts;
    std::sort(entry.accounts.begin(), entry.accounts.end());
    entry.accounts.erase(std::unique(entry.accounts.begin(), entry.accounts.end()), entry.accounts.end());
    for (const std::string& account : entry.accounts) m_lanes[account].push_back(name);
    if (IsFirstInEveryLane(name, entry)) {
        m_ready.emplace(entry.order, name);
        m_cvReady.notify_one();
    }
    m_files.emplace(name, std::move(entry));
    return true;
}

bool CAccountLanes::Take(std::string& name, int milliseconds) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_cvReady.wait_for(guard, std::chrono::milliseconds(milliseconds),
                            [this] { return m_bClosed || !m_ready.empty(); }) ||
        m_bClosed)
        return false;
    auto first = m_ready.begin();
    name = first->second;
    m_ready.erase(first);
    m_files[name].taken = true;
    return true;
}

void CAccountLanes::Finish(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto file = m_files.find(name);
    if (file == m_files.end()) return;
    std::vector<std::string> accounts = std::move(file->second.accounts);
    m_ready.erase(file->second.order);
    m_files.erase(file);
    for (const std::string& account : accounts) {
        auto lane = m_lanes.find(account);
        if (lane == m_lanes.end()) continue;
        std::deque<std::string>& files = lane->second;
        // A taken file led its lane, so it is normally found at once.
        if (files.front() == name) files.pop_front();
        else files.erase(std::remove(files.begin(), files.end(), name), files.end());
        if (files.empty()) {
            m_lanes.erase(lane);
            continue;
        }
        // The next file of this lane may now lead all of its lanes.
        const std::string& next = files.front();
        auto waiting = m_files.find(next);
        if (waiting != m_files.end() && !waiting->second.taken && IsFirstInEveryLane(next, waiting->second) &&
            m_ready.emplace(waiting->second.order, next).second)
            m_cvReady.notify_one();
    }
}

bool CAccountLanes::Holds(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_files.count(name) != 0;
}

std::size_t CAccountLanes::GetCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_files.size();
}

void CAccountLanes::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bClosed = true;
    m_cvReady.notify_all();
}

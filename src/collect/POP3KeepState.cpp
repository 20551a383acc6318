// The "-k" state of the POP3 collector.
#include "collect/POP3KeepState.h"

#include <algorithm>

#include "collect/FetchedMailWriter.h"

void CPOP3KeepState::Take(const std::vector<std::string>& lines) {
    Clear();
    for (const std::string& line : lines) TakeLine(line);
    EndTake();
}

void CPOP3KeepState::Clear() {
    m_set.clear();
    m_order.clear();
    m_pending.clear();
    m_bUntidy = false;
    m_bMarked = false;
}

void CPOP3KeepState::TakeLine(const std::string& line) {
    if (line.compare(0, 2, "%:") == 0) {
        m_bMarked = true;
        return;
    }
    std::size_t blank = line.find(' ');
    // Only a mail file's name makes the line one of a mail file: an ID of earlier
    // versions may hold a blank.
    if (blank != std::string::npos && CFetchedMailWriter::IsMailFileName(line.substr(blank + 1))) {
        m_pending.push_back(line.substr(blank + 1));
        m_bUntidy = true;
        if (!Add(line.substr(0, blank))) m_bUntidy = true;
        return;
    }
    if (!Add(line)) m_bUntidy = true;
}

void CPOP3KeepState::EndTake() {
    // Written whole once, with its mark.
    m_bUntidy = m_bUntidy || !m_bMarked;
}

bool CPOP3KeepState::Add(const std::string& id) {
    auto added = m_set.insert(id);
    if (!added.second) return false;
    m_order.push_back(&*added.first);
    return true;
}

void CPOP3KeepState::Forget(const std::string& id) {
    auto found = m_set.find(id);
    if (found == m_set.end()) return;
    m_order.erase(std::find(m_order.begin(), m_order.end(), &*found));
    m_set.erase(found);
    m_bUntidy = true;
}

std::vector<std::string> CPOP3KeepState::Ids() const {
    std::vector<std::string> ids;
    ForEachId([&](const std::string& id) { ids.push_back(id); });
    return ids;
}

std::string CPOP3KeepState::Line(const std::string& id, const std::string& fileName) {
    return fileName.empty() ? id : id + " " + fileName;
}

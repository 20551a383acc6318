// The "-k" state of the POP3 collector.
#include "collect/POP3KeepState.h"

#include <algorithm>

#include "collect/FetchedMailWriter.h"

void CPOP3KeepState::Take(const std::vector<std::string>& lines) {
    m_ids.clear();
    m_set.clear();
    m_pending.clear();
    m_bUntidy = false;
    m_bMarked = false;
    for (const std::string& line : lines) {
        if (line.compare(0, 2, "%:") == 0) {
            m_bMarked = true;
            continue;
        }
        std::string id = line;
        std::size_t blank = line.find(' ');
        // Only a mail file's name makes the line one of a mail file: an ID of earlier
        // versions may hold a blank.
        if (blank != std::string::npos && CFetchedMailWriter::IsMailFileName(line.substr(blank + 1))) {
            id = line.substr(0, blank);
            m_pending.push_back(line.substr(blank + 1));
            m_bUntidy = true;
        }
        if (!Add(id)) m_bUntidy = true;
    }
    // Written whole once, with its mark.
    m_bUntidy = m_bUntidy || !m_bMarked;
}

bool CPOP3KeepState::Add(const std::string& id) {
    if (!m_set.insert(id).second) return false;
    m_ids.push_back(id);
    return true;
}

void CPOP3KeepState::Forget(const std::string& id) {
    if (m_set.erase(id) == 0) return;
    m_ids.erase(std::find(m_ids.begin(), m_ids.end(), id));
    m_bUntidy = true;
}

std::string CPOP3KeepState::Line(const std::string& id, const std::string& fileName) {
    return fileName.empty() ? id : id + " " + fileName;
}

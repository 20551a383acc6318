// What a collector's run says of the mails it left on the server.
#include "collect/LeftMails.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "collect/CollectorApp.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableStringList.h"

void CLeftMails::Add(unsigned long long id, ELeft why, const CLeftReason& reason) {
    m_entries.push_back(Entry{id, why, reason});
}

std::string CLeftMails::SaidBefore(const std::string& key, const std::vector<std::string>& codes) const {
    if (key.empty()) return std::string();
    for (const std::string& code : codes)
        if (m_said.count(key + " " + code) != 0) return code;
    return std::string();
}

bool CLeftMails::HasMailsToTellOnce() const {
    return std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.why != ELeft::Server; });
}

void CLeftMails::LoadRecord(const std::string& name) {
    m_strRecord = name;
    KVL::CStorableStringList record;
    record.SetLoadFlags(KVL::CFile::modeOneName);
    // Only the file itself: a record lost tells a mail once more, nothing worse.
    m_bRecordThere = CCollectorApp::LoadFirstState({name}, [&](const char* path) { return record.Load(path); });
    for (KVL::CStorableStringList::CIterator it(&record); it.HasNext(); it.Advance())
        m_said.emplace(it.Current().GetBuffer(), it.Current().GetLength());
}

int CLeftMails::Finish(const char* kind, const char* subject,
                       const std::function<std::string(unsigned long long)>& key, const std::string& scope) {
    std::vector<std::string> record;
    bool server = m_nUnnamed > 0, limit = false;
    for (const Entry& e : m_entries) {
        if (e.why == ELeft::Server) {
            server = true;
            continue;
        }
        limit = limit || e.why == ELeft::Limit;
        std::string id = key(e.id);
        std::string entry = id.empty() ? std::string() : id + " " + e.reason.code;
        if (!entry.empty()) {
            record.push_back(entry);
            if (m_said.count(entry) != 0) continue;
        }
        const char* text = e.reason.text.c_str();
        if (e.why == ELeft::Limit) {
            CCollectorApp::ReportWarning("%s %llu %s; left on the server\n", subject, e.id, text);
        } else {
            std::printf("note: %s %llu %s; left on the server\n", subject, e.id, text);
            KVL::GetLogger().Notice("%s %llu %s; left on the server", subject, e.id, text);
        }
    }
    // Entries of other mailboxes stay as they are.
    for (const std::string& entry : m_said)
        if (!scope.empty() && entry.compare(0, scope.size(), scope) != 0) record.push_back(entry);
    SaveRecord(record);
    Summarise(kind);
    return server ? CCollectorApp::exitProtocol : limit ? CCollectorApp::exitLeft : CCollectorApp::exitOk;
}

void CLeftMails::SaveRecord(const std::vector<std::string>& entries) const {
    std::vector<std::string> now = entries, before(m_said.begin(), m_said.end());
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    std::sort(before.begin(), before.end());
    if (m_strRecord.empty() || now == before) return;
    if (now.empty()) {
        if (m_bRecordThere && ::unlink(m_strRecord.c_str()) != 0)
            CCollectorApp::ReportWarning("could not remove \"%s\"\n", m_strRecord.c_str());
        return;
    }
    KVL::CStorableStringList list;
    for (const std::string& entry : now) list.AddTail(KVL::CString(entry.c_str()));
    // Not fatal: the mails would be said once more.
    if (!list.Save(m_strRecord.c_str())) CCollectorApp::ReportWarning("could not save \"%s\"\n", m_strRecord.c_str());
}

void CLeftMails::Summarise(const char* kind) const {
    std::string names;
    unsigned long long count = m_nUnnamed, named = 0;
    for (const Entry& e : m_entries) {
        if (e.why == ELeft::Choice) continue;
        ++count;
        if (named++ < kNamed) names += (names.empty() ? std::string(kind) + " " : ", ") + std::to_string(e.id);
    }
    if (count == 0) return;
    if (count > std::min<unsigned long long>(named, kNamed))
        names += (names.empty() ? "" : ", ") + std::to_string(count - std::min<unsigned long long>(named, kNamed)) +
                 " more";
    CCollectorApp::ReportWarning("%llu %s the server listed %s not collected and stay%s on it: %s\n", count,
                                 count == 1 ? "mail" : "mails", count == 1 ? "was" : "were", count == 1 ? "s" : "",
                                 names.c_str());
}

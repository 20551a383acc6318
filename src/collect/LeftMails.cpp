// What a collector's run says of the mails it left on the server.
#include "collect/LeftMails.h"

#include <algorithm>
#include <cstdio>

#include "collect/CollectorReport.h"
#include "kvl/CLogger.h"

void CLeftMails::Add(unsigned long long id, ELeft why, const CLeftReason& reason) {
    m_entries.push_back(Entry{id, why, reason});
}

void CLeftMails::TakeRecord(const std::vector<std::string>& lines) {
    // Replaces whatever record was taken before.
    m_said.clear();
    m_said.insert(lines.begin(), lines.end());
}

std::string CLeftMails::SaidBefore(const std::string& key, const std::vector<std::string>& codes) const {
    // An empty key is never looked up, so such a mail counts as never said.
    if (key.empty()) return std::string();
    // The first code in the given order that the record holds is returned.
    for (const std::string& code : codes)
        if (m_said.count(key + " " + code) != 0) return code;
    return std::string();
}

bool CLeftMails::HasMailsToTellOnce() const {
    return std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.why != ELeft::Server; });
}

CLeftOutcome CLeftMails::Finish(const char* kind, const char* subject,
                                const std::function<std::string(unsigned long long)>& key, const std::string& scope) {
    CLeftOutcome outcome;
    // Mails the server did not list count as left by the server.
    outcome.server = m_nUnnamed > 0;
    std::vector<std::string>& record = outcome.record;
    for (const Entry& e : m_entries) {
        // Such mails enter no record and are not said here: the caller warns of them at once.
        if (e.why == ELeft::Server) {
            outcome.server = true;
            continue;
        }
        outcome.limit = outcome.limit || e.why == ELeft::Limit;
        std::string id = key(e.id);
        // With no key there is no record line, so the mail is said in every run.
        std::string entry = id.empty() ? std::string() : id + " " + e.reason.code;
        if (!entry.empty()) {
            record.push_back(entry);
            // Already said: kept in the record but not said again.
            if (m_said.count(entry) != 0) continue;
        }
        const char* text = e.reason.text.c_str();
        if (e.why == ELeft::Limit) {
            ReportWarning("%s %llu %s; left on the server\n", subject, e.id, text);
        } else {
            std::printf("note: %s %llu %s; left on the server\n", subject, e.id, text);
            KVL::GetLogger().Notice("%s %llu %s; left on the server", subject, e.id, text);
        }
    }
    // Entries of other mailboxes stay as they are.
    for (const std::string& entry : m_said)
        if (!scope.empty() && entry.compare(0, scope.size(), scope) != 0) record.push_back(entry);
    // Sorted and without repeats, so the record compares line by line with the one taken.
    std::sort(record.begin(), record.end());
    record.erase(std::unique(record.begin(), record.end()), record.end());
    std::vector<std::string> before(m_said.begin(), m_said.end());
    std::sort(before.begin(), before.end());
    outcome.changed = record != before;
    // The summary line comes in every call, after the mails' own lines.
    Summarise(kind);
    return outcome;
}

void CLeftMails::Summarise(const char* kind) const {
    std::string names;
    unsigned long long count = m_nUnnamed, named = 0;
    for (const Entry& e : m_entries) {
        // Mails left by choice are only noted, not summed up.
        if (e.why == ELeft::Choice) continue;
        ++count;
        // Example: 23 mails, none unnamed: UIDs of the first 20 named, then "3 more"; with 2
        // unnamed and 3 entries: the 3 named, then "2 more".
        if (named++ < kNamed) names += (names.empty() ? std::string(kind) + " " : ", ") + std::to_string(e.id);
    }
    // Nothing left but chosen mails: no line at all.
    if (count == 0) return;
    if (count > std::min<unsigned long long>(named, kNamed))
        names += (names.empty() ? "" : ", ") + std::to_string(count - std::min<unsigned long long>(named, kNamed)) +
                 " more";
    ReportWarning("%llu %s the server listed %s not collected and stay%s on it: %s\n", count,
                  count == 1 ? "mail" : "mails", count == 1 ? "was" : "were", count == 1 ? "s" : "", names.c_str());
}

// Learning one mail, and finding the mail inside a spam report.
#include "spam/SpamLearner.h"

#include "common/Message.h"
#include "spam/SpamReport.h"
#include "spam/Tokenizer.h"
#include "spam/WordDB.h"

// Without a colon, find gives npos, npos + 1 wraps to 0 and nothing is erased; a value of only
// blanks ends up empty, since erasing from 0 to npos clears it.
std::string GetTagHeader(const CMail& mail) {
    KVL::CString line = mail.FindHeader(kSpamResultHeader);
    if (line.IsEmpty()) return std::string();
    std::string value(line.GetBuffer(), line.GetLength());
    value.erase(0, value.find(':') + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

bool ExtractReportedMail(const CMail& report, CMail& original) {
    bool found = false;
    report.ForEachPart([&](CMessagePart& part) {
        if (part.m_strContentType != "message/rfc822" || part.m_strContentDescription != "original message") return true;
        // found takes the result of reading the first part that matches both type and description.
        found = original.ReadFromMemory(part.m_body.GetData(), ByteCount(part.m_body), false);
        return false;
    });
    return found;
}

// Returns a reference into the database's counters so callers can change them; every kind other
// than spam, unknown included, maps to the ham count.
std::int32_t& CSpamLearner::Count(EMailKind kind) { return kind == EMailKind::spam ? m_db.m_nSpams : m_db.m_nHams; }

std::vector<std::string>& CSpamLearner::Words(EMailKind kind, bool add) {
    if (kind == EMailKind::spam) return add ? m_addSpam : m_forgetSpam;
    return add ? m_addHam : m_forgetHam;
}

CSpamLearner::EResult CSpamLearner::LearnMail(const CMail& mail, EMailKind kind) {
    std::string key = CLearnedMails::MailKey(mail);
    const EMailKind* learned = m_mails.Find(key);
    EMailKind other = kind == EMailKind::spam ? EMailKind::ham : EMailKind::spam;
    // Undoing lowers the count only while it is above zero, and queues the mail's words to be
    // forgotten under k.
    auto undo = [&](EMailKind k) {
        if (Count(k) > 0) --Count(k);
        TokenizeMail(mail, Words(k, false));
    };
    if (m_bForget) {
        // A mail not learned, or learned as the other kind, is skipped; one of unknown kind is
        // forgotten under the kind given here.
        if (learned == nullptr || *learned == other) return EResult::skipped;
        undo(kind);
        m_mails.Remove(key);
        return EResult::forgotten;
    }
    // A mail already learned as kind, or of unknown kind, is skipped; only new mails and those of
    // the other kind go on.
    if (learned != nullptr && *learned != other) return EResult::skipped;
    bool moved = learned != nullptr;
    // A mail moving from ham to spam queues its words for forgetting as ham and for adding as
    // spam; ApplyWords applies both.
    if (moved) undo(other);
    ++Count(kind);
    TokenizeMail(mail, Words(kind, true));
    m_mails.Set(key, kind);
    return moved ? EResult::relearned : EResult::learned;
}

// Every queued forgetting of both kinds is applied before any adding; the queues are then emptied,
// so a second call applies nothing again.
void CSpamLearner::ApplyWords() {
    for (const std::string& w : m_forgetSpam) m_db.ForgetSpamWord(w);
    for (const std::string& w : m_forgetHam) m_db.ForgetHamWord(w);
    for (const std::string& w : m_addSpam) m_db.AddSpamWord(w);
    for (const std::string& w : m_addHam) m_db.AddHamWord(w);
    m_addSpam.clear();
    m_forgetSpam.clear();
    m_addHam.clear();
    m_forgetHam.clear();
}

// Learning and forgetting mails in the word database: each mail is counted once, under
// the kind it was learned as, and its words are collected to be applied in one pass.
#pragma once
#include <string>
#include <vector>

#include "spam/LearnedMails.h"

class CMail;
class CWordDB;

// The value of the mail's "X-Kelvoran-Result" header (first one, name with case), leading
// blanks removed; empty when there is none.
std::string GetTagHeader(const CMail& mail);
// The mail a spam report carries: the first part of type "message/rfc822" described as
// "original message", read into original. False when there is none or it does not read.
bool ExtractReportedMail(const CMail& report, CMail& original);

class CSpamLearner {
public:
    enum class EResult { learned, relearned, forgotten, skipped };

    CSpamLearner(CWordDB& db, CLearnedMails& mails, bool forget) : m_db(db), m_mails(mails), m_bForget(forget) {}

    // Learning: a new mail is counted as kind; one learned as the other kind moves over
    // (its old counts undone); one learned as kind (or of unknown kind) is skipped.
    // Forgetting: undoes exactly what was learned when the mail was learned as kind (or of
    // unknown kind); otherwise skipped. No count goes below zero.
    EResult LearnMail(const CMail& mail, EMailKind kind);
    // Applies the collected words to the database and empties the collections.
    void ApplyWords();

private:
    std::int32_t& Count(EMailKind kind);
    std::vector<std::string>& Words(EMailKind kind, bool add);

    CWordDB& m_db;
    CLearnedMails& m_mails;
    bool m_bForget;
    std::vector<std::string> m_addSpam, m_forgetSpam, m_addHam, m_forgetHam;
};

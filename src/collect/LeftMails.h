// The mails a collector's run left on the server and what the run says of them. A mail over
// a limit stays there run after run: it is said once, and the record of what was said
// (kept from run to run by the run's owner, CCollectorRun) tells which were said.
#pragma once
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

// Why a mail the server listed stays on it.
enum class ELeft {
    // The server did not hand it over whole (refused, cut short, contradicted itself): the
    // caller warns at once, in every run, and the run ends with exit code 6.
    Server,
    // Over a limit: the collector's (a mail, or a line of an answer, too long to read) or
    // the delivery agent's (a header block it does not read). Warned once; every run that
    // leaves it ends with exit code 3.
    Limit,
    // Larger than -max, the user's own choice: noted once; the exit code stays.
    Choice,
};

// What is said of a mail left for a limit or by choice ("is larger than ..."), and the word
// that stands for it in the record: the limit's name and value ("header-4456448"), so that
// a mail is fetched, and said, again once the limit changes.
struct CLeftReason {
    std::string text;
    std::string code;
};

// What a run's mails left come to, and the record that is to be kept.
struct CLeftOutcome {
    bool server = false;  // mails the server did not hand over
    bool limit = false;   // mails over a limit
    // Sorted, one line ("<key> <code>") a mail; changed: not the record taken.
    std::vector<std::string> record;
    bool changed = false;
};

class CLeftMails {
public:
    // id: the mail's number (POP3) or UID (IMAP4); reason for Limit and Choice.
    void Add(unsigned long long id, ELeft why, const CLeftReason& reason = CLeftReason());
    // Mails left that have no number to name (the server did not list them): Server.
    void AddUnnamed(unsigned long long count) { m_nUnnamed += count; }
    // Whether a mail left for a limit or by choice waits for its key (its POP3 unique ID).
    bool HasMailsToTellOnce() const;

    // The record of what earlier runs said, one line ("<key> <code>") a mail.
    void TakeRecord(const std::vector<std::string>& lines);
    bool RecordEmpty() const { return m_said.empty(); }
    // The one of codes that an earlier run said of the mail of this key (empty: none); a
    // mail left for a limit that holds for it still is not fetched again.
    std::string SaidBefore(const std::string& key, const std::vector<std::string>& codes) const;
    // Says each mail left for a limit or by choice that the record does not hold under its
    // key (key(id), empty for none: said in every run) and code; the record to keep holds
    // this run's such mails and the entries that do not begin with scope (those of other
    // mailboxes). Names every mail left but the chosen ones in one line. kind names the ids
    // in the closing line ("mail" for POP3 numbers, "UID"), subject in the line said of one
    // ("mail", "the mail of UID").
    CLeftOutcome Finish(const char* kind, const char* subject,
                        const std::function<std::string(unsigned long long)>& key,
                        const std::string& scope = std::string());

private:
    struct Entry {
        unsigned long long id;
        ELeft why;
        CLeftReason reason;
    };
    // "warning: 3 mails the server listed were not collected and stay on it: UID 2, 5, 1 more"
    void Summarise(const char* kind) const;

    static constexpr std::size_t kNamed = 20;
    std::vector<Entry> m_entries;
    unsigned long long m_nUnnamed = 0;
    // The record's lines ("<key> <code>"), looked up once per mail: a record may hold every
    // mail of a large mailbox.
    std::unordered_set<std::string> m_said;
};

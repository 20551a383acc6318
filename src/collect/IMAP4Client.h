// The IMAP4 collector's side of the protocol: tagged commands, responses with their
// literals, login, SELECT, the list of new mails, UID SEARCH, the download of one mail by
// UID and flag changes. Strings sent are quoted or sent as literals as the grammar wants.
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "collect/IMAP4UidList.h"
#include "collect/MailClientSocket.h"

// What tells one mail from another that later took its UID: its size and its arrival time
// as the server tells them.
struct CIMAP4MailStamp {
    long long size = -1;
    std::string date;  // INTERNALDATE, without its quotes

    bool operator==(const CIMAP4MailStamp&) const = default;
    // "<size> <date>"; empty for a date a state file line could not hold unchanged.
    std::string Text() const;
    // From Text(); false for anything else.
    bool Read(const std::string& text);
};

class CIMAP4Client : public CMailClientSocket {
public:
    // Largest literal taken from a server (a mail bigger than this is refused).
    static constexpr std::size_t kMaxLiteral = kMaxMailSize;
    // Largest answer to one command: every byte of its responses, lines and literals (and
    // their bookkeeping), counted together. Room for one whole mail and its FETCH line.
    static constexpr std::size_t kMaxAnswer = kMaxMailSize + kMaxLineLength;

    // One response: its text with each literal's "{n}" left in place, and the literals.
    struct Response {
        std::string text;
        std::vector<std::string> literals;
        // A line of it was longer than kMaxLineLength (read where long lines are cut): the
        // text holds only the start of that line, its literals are read and dropped, and
        // nothing of it can be taken.
        bool cut = false;
    };

    // How the FETCH of one mail ended.
    enum class EFetched {
        Mail,         // the mail is in the string
        Refused,      // NO or BAD (the tagged line is m_strStatus)
        NoMail,       // OK without the mail
        LineTooLong,  // a line of the answer was over kMaxLineLength: read to its end, in step
    };

    // "W000", "W001", ...
    std::string NextTag();
    // Reads responses up to the tagged one; true when its status is OK. The tag "*" reads
    // the greeting (OK; PREAUTH or BYE count as no greeting). Untagged responses are kept
    // in m_responses; CAPABILITY responses and response codes add to m_capabilities. A
    // closed connection, a response that is neither untagged nor tagged with this tag
    // (an empty line too), a tagged status other than OK, NO or BAD, data beyond the
    // tagged response, an answer over kMaxAnswer, or an untagged BYE (unless byeExpected:
    // the answer to LOGOUT) raise CProtocolError.
    bool WaitForTagged(const std::string& tag, bool byeExpected = false);
    bool Login(const char* user, const char* password);
    bool Select(const char* mailbox, int& count, int& nextUid);
    // "STATUS <mailbox> (UIDNEXT)": the UIDNEXT the answer tells; 0 when refused, not told
    // or told twice differently.
    unsigned StatusUidNext(const char* mailbox);
    // "FETCH <number> (UID)": the UID of that message; 0 when refused, not told, told twice
    // differently or when messages were expunged meanwhile.
    unsigned UidOfMessage(unsigned number);
    // "UID FETCH <uid> (INTERNALDATE RFC822.SIZE)": false when the server does not tell both
    // for that UID (refused, no such mail, or told twice differently).
    bool FetchStamp(unsigned uid, CIMAP4MailStamp& stamp);
    // The mails from UID first on with their sizes and \Deleted flags, checked against
    // the mailbox's count (an EXISTS in the answer updates m_nMailCount) and, from a later
    // UID on, against the UID of the message below the lowest one listed. A response with a
    // line over kMaxLineLength lists nothing, so the list leaves that message out.
    bool GetNewUids(unsigned first, CIMAP4Listing& listing);
    bool SearchBefore(std::time_t time, std::vector<unsigned>& uids);
    bool SearchFrom(const char* address, std::vector<unsigned>& uids);
    // The mail of the UID: the "RFC822" or "BODY[]" item of the FETCH response whose "UID"
    // item is that UID; a mail sent for another UID or without one, or two mails, raise
    // CProtocolError.
    EFetched FetchMail(unsigned uid, std::string& mail);
    // "UID STORE <uid> +FLAGS (<flag>)".
    bool AddFlag(unsigned uid, const char* flag);
    // A command without arguments ("CAPABILITY", "EXPUNGE", "LOGOUT").
    bool Simple(const char* command);
    // Removes the mails of these UIDs, flagged \Deleted by this run: "UID EXPUNGE" of
    // exactly them where the server offers UIDPLUS (asked with CAPABILITY when it said
    // nothing of it yet), else EXPUNGE, which removes every mail flagged \Deleted.
    // Nothing is sent for none.
    bool Expunge(std::vector<unsigned> uids);

    bool HasCapability(const char* name) const;
    bool HasUidPlus() const;

    std::vector<std::string> m_capabilities;
    std::vector<Response> m_responses;  // untagged responses of the last command
    std::string m_strStatus;             // the tagged line of the last command, without its line end
    int m_nMailCount = 0;
    int m_nNextUid = 0;
    unsigned m_nUidValidity = 0;  // UIDVALIDITY of the last SELECT; 0: not sent
    int m_nDownload = 1;

    // An argument as an IMAP astring: an atom-safe quoted string, or a literal marker for
    // text that cannot be quoted (CR, LF, NUL, 8-bit bytes).
    struct Argument {
        std::string text;
        bool literal = false;
    };
    static Argument QuotedOrLiteral(const std::string& value);

private:
    // Sends "<tag> <words> <arguments...>" waiting for the continuation before each
    // literal; false when the server refused one (its tagged reply is then read).
    bool SendCommand(const std::string& tag, const std::string& words, const std::vector<Argument>& arguments);
    // One response line with its literals, each byte of them taken from budget; always
    // true: a closed connection, a malformed literal, a response over the budget or (unless
    // m_bCutLongLines) a line over kMaxLineLength raise CProtocolError.
    bool ReadResponse(Response& response, std::size_t& budget);
    // Responses up to the continuation a literal or AUTHENTICATE of this tag waits for:
    // true for it, false for the tagged refusal (kept in response). Anything else, an
    // empty line too, raises CProtocolError.
    bool ReadContinuation(const std::string& tag, Response& response);
    void TakeCapabilities(const std::string& text);
    static bool IsTagged(const std::string& text, const std::string& tag);
    // The status of the tagged response (kept in m_strStatus): true for OK, false for NO
    // or BAD; anything else, or data after it, raises CProtocolError.
    bool TaggedStatus(const std::string& text, const std::string& tag);
    bool Search(const std::string& criteria, const std::vector<Argument>& arguments, std::vector<unsigned>& uids);

    int m_nTag = 0;
    bool m_bPrintProgress = false;
    // Lines over kMaxLineLength are cut (Response::cut) instead of ending the session.
    bool m_bCutLongLines = false;
    bool m_bAskedCapabilities = false;
};

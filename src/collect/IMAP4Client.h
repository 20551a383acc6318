// The IMAP4 collector's side of the protocol: tagged commands, responses with their
// literals, login, SELECT, the list of new mails, UID SEARCH, the download of one mail by
// UID and flag changes. Strings sent are quoted or sent as literals as the grammar wants.
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "collect/MailClientSocket.h"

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
    };

    // "W000", "W001", ...
    std::string NextTag();
    // Reads responses up to the tagged one; true when its status is OK. The tag "*" reads
    // the greeting (OK; PREAUTH or BYE count as no greeting). Untagged responses are kept
    // in m_responses; CAPABILITY response codes add to m_capabilities. A closed
    // connection, a response that is neither untagged nor tagged with this tag, data
    // beyond the tagged response, an answer over kMaxAnswer, or an untagged BYE (unless
    // byeExpected: the answer to LOGOUT) raise CProtocolError.
    bool WaitForTagged(const std::string& tag, bool byeExpected = false);
    bool Login(const char* user, const char* password);
    bool Select(const char* mailbox, int& count, int& nextUid);
    // UIDs from first on that are not flagged \Deleted and, with maxSize above 0, no
    // larger than maxSize; UIDs left out for their size go to tooLarge when given.
    bool GetNewUids(unsigned first, std::vector<unsigned>& uids, long long maxSize,
                    std::vector<unsigned>* tooLarge = nullptr);
    bool SearchBefore(std::time_t time, std::vector<unsigned>& uids);
    bool SearchFrom(const char* address, std::vector<unsigned>& uids);
    // The mail of the UID: the "RFC822" or "BODY[]" item of the FETCH response whose "UID"
    // item is that UID; a mail sent for another UID raises CProtocolError. False when the
    // server refused (refused set, when given) or answered OK without the mail.
    bool FetchMail(unsigned uid, std::string& mail, bool* refused = nullptr);
    // "UID STORE <uid> +FLAGS (<flag>)".
    bool AddFlag(unsigned uid, const char* flag);
    // A command without string arguments ("EXPUNGE", "LOGOUT").
    bool Simple(const char* command);

    bool HasCapability(const char* name) const;

    std::vector<std::string> m_capabilities;
    std::vector<Response> m_responses;  // untagged responses of the last command
    std::string m_strStatus;             // the tagged line of the last command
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
    // true: a closed connection, a malformed literal or a response over the budget raise
    // CProtocolError.
    bool ReadResponse(Response& response, std::size_t& budget);
    // One response: true when it is the continuation a literal or AUTHENTICATE waits for.
    bool ReadContinuation(Response& response);
    void TakeCapabilities(const std::string& text);
    bool Search(const std::string& criteria, const std::vector<Argument>& arguments, std::vector<unsigned>& uids);

    int m_nTag = 0;
    bool m_bPrintProgress = false;
};

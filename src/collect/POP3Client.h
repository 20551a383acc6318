// The POP3 collector's side of the protocol: logins (APOP, USER/PASS, CRAM-MD5, CRAM-SHA1)
// and the commands CAPA, LIST, UIDL, RETR, with progress on standard output.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collect/MailClientSocket.h"

// Every reader raises CProtocolError when the server closes the connection, answers with
// anything but "+OK" or "-ERR" (a continuation where one is due) standing alone or before
// a blank (an empty line too), sends more than its answer, or sends an answer over its
// limit.
class CPOP3Client : public CMailClientSocket {
public:
    // Largest LIST, UIDL or CAPA answer taken from a server.
    static constexpr std::size_t kMaxListing = 16u * 1024 * 1024;
    // Largest answer to RETR read, kept or dropped: a mail that a server counts with LF
    // line ends comes up to twice its size with CR LF.
    static constexpr std::size_t kMaxRetrieveAnswer = 2 * kMaxMailSize + kMaxLineLength;

    // How a RETR ended.
    enum class ERetrieved {
        Mail,      // the whole mail is in the string
        Refused,   // "-ERR"
        TooLarge,  // larger than the limit: the rest of the answer was read and dropped, in step
    };

    // Reads one single-line reply: true for "+OK", false for "-ERR" (any case).
    bool ReadReply();
    // Reads one reply line: true when it is a continuation ("+ "), false for "-ERR".
    bool ReadContinuation();
    // Sends a command line (CR LF added) and reads its reply line; with dataFollows an
    // "+OK" may be followed by a multi-line answer.
    bool Command(const std::string& command, bool dataFollows = false);

    bool Login(const char* user, const char* password, bool useApop);
    bool AuthCramMd5(const char* user, const char* password);
    bool AuthCramSha1(const char* user, const char* password);
    bool GetCapabilities();
    // Each number with its size; a number listed twice with two sizes keeps the first
    // and goes to twice, when given.
    bool GetSizeList(std::map<int, long long>& sizes, std::set<int>* twice = nullptr);
    // Each number (as sent) with its unique ID; a number listed twice with two IDs keeps
    // the first and goes to twice, when given.
    bool GetUidList(std::map<std::string, std::string>& uids, std::set<std::string>* twice = nullptr);
    // The mail as the server holds it: transparency dots removed, CR LF line ends. Its lines
    // may be as long as the mail; a mail over limit is not kept. An answer over
    // kMaxRetrieveAnswer raises CProtocolError. listed: its size by LIST (-1: none), for
    // which room is made at once.
    ERetrieved Retrieve(int number, std::string& mail, long long listed = -1, std::size_t limit = kMaxMailSize);

    bool HasSasl(const char* mechanism) const;

    std::string m_strTimeStamp;  // APOP time stamp from the greeting, "<...>"; empty: none
    std::string m_strLastCommand;
    std::string m_strLastReply;  // without its line end
    std::vector<std::string> m_capabilities;
    std::vector<std::string> m_sasl;
    int m_nWaiting = 0;

private:
    bool AuthCram(const char* mechanism, bool sha1, const char* user, const char* password);
    // One answer line: true for "+OK" (a continuation when continuation), false for
    // "-ERR"; data may follow a positive answer only when dataFollows.
    bool ReadAnswer(bool continuation, bool dataFollows);
    // The lines of a multi-line answer after its "+OK" line, up to the "." line, with
    // transparency dots removed and CR LF line ends, read at the pace (a mail or listing as
    // data). False when the text would pass limit: the rest of the answer is read and
    // dropped, and text is emptied. An answer that runs past answerLimit bytes as sent
    // raises CProtocolError.
    bool ReadMultiLine(std::string& text, std::size_t limit, std::size_t answerLimit, EPace pace = EPace::Data);
    // A listing (LIST, UIDL, CAPA) whole within kMaxListing; a longer one raises CProtocolError.
    void ReadListing(std::string& text, EPace pace = EPace::Data);
    // The last command's verb for error messages ("the greeting" before the first).
    std::string CommandName() const;
    // LIST or UIDL: each line of the answer split at its first blank, handed to row in
    // turn (a listing of many mails is not held twice).
    bool GetListing(const char* command, const char* progress,
                    const std::function<void(const std::string& number, const std::string& value)>& row);
};

// The APOP time stamp of a greeting: its text from the first "<" to the first ">" after it.
std::string FindApopTimeStamp(const std::string& greeting);

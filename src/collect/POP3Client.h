// The POP3 collector's side of the protocol: logins (APOP, USER/PASS, CRAM-MD5, CRAM-SHA1)
// and the commands CAPA, LIST, UIDL, RETR, with progress on standard output.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collect/MailClientSocket.h"

class CPOP3Client : public CMailClientSocket {
public:
    // Reads one reply line: true when it begins with "+OK" (any case).
    bool ReadReply();
    // Reads one reply line: true when it is a continuation ("+ ").
    bool ReadContinuation();
    // Sends a command line (CR LF added) and reads its reply.
    bool Command(const std::string& command);

    bool Login(const char* user, const char* password, bool useApop);
    bool AuthCramMd5(const char* user, const char* password);
    bool AuthCramSha1(const char* user, const char* password);
    bool GetCapabilities();
    bool GetSizeList(std::map<int, long long>& sizes);
    bool GetUidList(std::map<std::string, std::string>& uids);
    // The mail as the server holds it: transparency dots removed, CR LF line ends.
    bool Retrieve(int number, std::string& mail);

    bool HasSasl(const char* mechanism) const;

    std::string m_strTimeStamp;  // APOP time stamp from the greeting, "<...>"; empty: none
    std::string m_strLastCommand;
    std::string m_strLastReply;  // without its line end
    std::vector<std::string> m_capabilities;
    std::vector<std::string> m_sasl;
    int m_nWaiting = 0;

private:
    bool AuthCram(const char* mechanism, bool sha1, const char* user, const char* password);
    // The lines of a multi-line answer after its "+OK" line, up to the "." line, with
    // transparency dots removed and CR LF line ends; false when the server closed.
    bool ReadMultiLine(std::string& text);
    // LIST or UIDL: each line of the answer split at its first blank.
    bool GetListing(const char* command, const char* progress, std::vector<std::pair<std::string, std::string>>& rows);
};

// The APOP time stamp of a greeting: its text from the first "<" to the first ">" after it.
std::string FindApopTimeStamp(const std::string& greeting);

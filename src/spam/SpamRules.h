// The rule groups of the spam filter over the texts taken once from the judged mail, the
// sender lists and the DNS block-list zones; each fired rule goes into a CSpamScore.
#pragma once
#include <string>
#include <vector>

#include "spam/SpamScore.h"

class CMail;

// What the rules look at, taken from the mail once.
struct CMailFacts {
    std::string displayName;    // From display name, RFC 2047 decoded
    std::string senderAddress;  // From address
    std::string returnPath;     // Return-Path, else the envelope sender
    std::string subject;        // as stored, not decoded
    std::string messageId;      // without angle brackets
    std::string contentType;
    std::string contentTransferEncoding;
    std::size_t bodyLength = 0;
    std::vector<std::string> received;  // trace lines, topmost first

    static CMailFacts FromMail(const CMail& mail);
};

// The eleven list files of the filter, each one entry a line.
struct CSpamLists {
    std::vector<std::string> rbls1, rbls2, rbls3, rblsRegional;
    std::vector<std::string> rhs1, rhs2, rhs3, rhsRegional;
    std::vector<std::string> whitelist, greylist, blacklist;

    // Loads each file from the current folder, else from configFolder (when not empty);
    // a missing file leaves its list empty.
    void Load(const std::string& configFolder);
};

// The first entry of a sender list that the display name or the return path matches
// (case-insensitive wildcards); null when none does.
const std::string* MatchSenderList(const std::vector<std::string>& patterns, const CMailFacts& facts);

// The rule groups, in the order the filter runs them.
void CheckGreylist(const CMailFacts& facts, const CSpamLists& lists, CSpamScore& score);
void CheckHops(const CMailFacts& facts, const CSpamLists& lists, CSpamScore& score);
void CheckSubject(const CMailFacts& facts, CSpamScore& score);
void CheckMessageId(const CMailFacts& facts, CSpamScore& score);
void CheckSenderAddress(const CMailFacts& facts, CSpamScore& score);
void CheckSenderDomain(const CMailFacts& facts, const CSpamLists& lists, CSpamScore& score);
void CheckDisplayName(const CMailFacts& facts, CSpamScore& score);
void CheckNamePretendsAddress(const CMailFacts& facts, CSpamScore& score);
void CheckReturnPath(const CMailFacts& facts, CSpamScore& score);
void CheckContentType(const CMailFacts& facts, CSpamScore& score);
void CheckBase64(const CMailFacts& facts, CSpamScore& score);
// All of the above in order.
void RunRuleStage(const CMailFacts& facts, const CSpamLists& lists, CSpamScore& score);

// The hop address of one trace line: the bracketed text, else the first parenthesised
// text that is an IPv4 address; empty when there is none.
std::string FindHopAddress(const std::string& line);
// 10/8, 172.16/12, 192.168/16, 169.254/16 and 127/8: never asked of block lists.
bool IsPrivateHop(const std::string& address);

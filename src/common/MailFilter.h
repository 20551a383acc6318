// The blocklist (wildcard patterns of refused hosts, addresses, HELO names, senders) and
// the content filters (signatures whose presence in a mail's subject or text refuses it).
#pragma once
#include "common/MessagePart.h"
#include "kvl/CStorableStringList.h"

class CMessage;

class CNetFilter : public KVL::CStorableStringList {
public:
    ~CNetFilter() override;
};

// Entries are kept exactly as they stand before any "#", blanks included; an entry of
// white space only is skipped with a warning, as it would match nearly every mail.
class CMailFilter : public KVL::CStorableStringList {
public:
    CMailFilter();
    ~CMailFilter() override;

protected:
    void ReadLine(KVL::CString& line, KVL::CStringList& entries, KVL::CStringList& lines) override;
};

CNetFilter& GetBlocklist();
CMailFilter& GetMailFilter();

// Load the lists from $MAILCONFIGDIR (the names come from BlocklistFile and FiltersFile).
bool LoadNetFilter(const char* fileName);
bool LoadMailFilter(const char* fileName);

// Index of the first blocklist pattern matching the whole text (ignoring case), or -1.
int MatchBlocklist(const char* text);
// True when the text contains a filter entry, ignoring case; entry receives it.
bool MatchMailFilter(const char* text, KVL::CString& entry);
// MatchMailFilter over the decoded text parts of a MIME tree.
bool MatchMailFilterInPart(const CMessagePart& part, KVL::CString& entry);
// The Subject, then the text parts.
bool MatchMailFilterInMessage(const CMessage& mail, KVL::CString& entry);

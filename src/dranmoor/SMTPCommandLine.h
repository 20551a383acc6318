// Splitting an SMTP command line into its verb and arguments, and the argument forms of
// MAIL FROM and RCPT TO.
#pragma once
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

struct CSMTPCommandLine {
    KVL::CString strVerb;        // as the client typed it
    KVL::CStringList lstTokens;  // the words after the verb, empty ones dropped

    // The verb is the text before the first blank; the rest is split at blanks.
    static CSMTPCommandLine Parse(const KVL::CString& line);
    // Token n counted from 1; empty when there is none.
    KVL::CString GetToken(int n) const;
};

struct CMailArguments {
    KVL::CString strAddress;
    KVL::CString strAuth;  // the AUTH= text, still encoded
    int nSize = 0;         // the SIZE= value, clamped to the int range
};

// "FROM:<a>" or "FROM: <a>", then at most two parameters (SIZE=, AUTH=).
CMailArguments ParseMailArguments(const CSMTPCommandLine& line);
// "TO:<a>" or "TO: <a>".
KVL::CString ParseRcptArgument(const CSMTPCommandLine& line);

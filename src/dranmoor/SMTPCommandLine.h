// Splitting an SMTP command line into its verb and arguments, and reading the arguments of
// MAIL FROM and RCPT TO: the path whole, then the ESMTP parameters after it.
#pragma once
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

struct CSMTPCommandLine {
    KVL::CString strVerb;        // as the client typed it
    KVL::CString strArguments;   // all after the verb's blank, trimmed
    KVL::CStringList lstTokens;  // the words after the verb, empty ones dropped

    // The verb is the text before the first blank; the rest is split at blanks.
    static CSMTPCommandLine Parse(const KVL::CString& line);
    // Token n counted from 1; empty when there is none.
    KVL::CString GetToken(int n) const;
};

// The arguments of RCPT TO, and the first part of those of MAIL FROM.
struct CPathArguments {
    KVL::CString strAddress;  // the path as written, without its angle brackets
    // The whole reply ("501 ..." or "555 ...") when the arguments are not one path and the
    // parameters announced for the command; empty when they are.
    KVL::CString strRefusal;
};

struct CMailArguments : CPathArguments {
    KVL::CString strAuth;  // the AUTH= text, still encoded
    int nSize = 0;         // the SIZE= value, clamped to the int range
};

// "FROM:<path>" (blanks after the colon and a path without brackets are taken too), then
// the parameters EHLO announces: SIZE=, AUTH= and BODY=.
CMailArguments ParseMailArguments(const CSMTPCommandLine& line);
// "TO:<path>"; no parameter is announced for RCPT.
CPathArguments ParseRcptArguments(const CSMTPCommandLine& line);

// The syntax of an xtext: characters "!" to "~" but "=", "+" followed by two hexadecimal
// digits.
bool IsValidXText(const char* text);
// Decodes an xtext ("+XX" is that byte); false when the result is not printable text, so
// that it may not reach a header.
bool DecodeXText(const char* text, KVL::CString& decoded);

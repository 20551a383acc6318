// Masking of client lines that may carry a password (AUTH, PASS, APOP ...) before they
// reach a log line or a reply.
#pragma once
#include "kvl/CSimpleString.h"

// A command whose arguments may hold a secret: its word (any case) and how many of its
// first arguments stay readable (a mechanism or user name); the rest is masked.
struct SSecretCommand {
    const char* pszWord;
    int nShown;
};

// The line as a log or a reply may show it. The command word ends at any white space
// (blank or tab), so "AUTH<TAB>PLAIN <secret>" is masked like "AUTH PLAIN <secret>".
// A line of a secret command keeps its word and shown arguments, joined by blanks,
// followed by " ***" when anything was masked. Other lines are returned unchanged.
// With no table at all (null) only the command word is kept.
KVL::CString MaskSecretLine(const KVL::CString& line, const SSecretCommand* commands, int count);

// What stands in the log for a line that is secret as a whole (a SASL answer).
extern const char kCensoredLine[];

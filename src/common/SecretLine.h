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

// The line as a log or a reply may show it. Words end at any byte that is not printable
// ASCII, so "AUTH<TAB>PLAIN <secret>" or "PASS<NBSP><secret>" is masked like
// "AUTH PLAIN <secret>". A line that holds a secret command word anywhere (after a tag,
// after "UID") keeps the words up to it and its shown arguments, joined by blanks,
// followed by " ***" when anything was masked; where a shown argument is not one whole
// argument (quotes run together: '"alice""secret"', 'alice"secret"'), everything after
// the command word is masked. Other lines are returned unchanged.
// With no table at all (null) only the first word is kept.
KVL::CString MaskSecretLine(const KVL::CString& line, const SSecretCommand* commands, int count);

// A command word as a warning may show it: its start up to the first byte that is not
// printable ASCII, at most maxLength bytes ("PASS<NBSP><secret>" shows "PASS").
KVL::CString PrintableStart(const KVL::CString& word, unsigned maxLength = 64);

// What stands in the log for a line that is secret as a whole (a SASL answer).
extern const char kCensoredLine[];

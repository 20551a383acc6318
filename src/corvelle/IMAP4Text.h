// How the server writes strings that came from a mail or a client: as an IMAP quoted
// string with escapes, or as a literal where a quoted string cannot hold the bytes.
#pragma once
#include <string>
#include <string_view>

// The inside of a quoted string: backslash and double quote escaped. The caller makes
// sure the text holds no CR, LF, NUL or 8-bit byte (see AppendIMAP4String).
std::string EscapeQuoted(std::string_view text);
// True when the text can be sent as a quoted string.
bool FitsQuoted(std::string_view text);
// Appends text as a quoted string, or as a literal "{n}\r\n..." when it holds a CR, LF,
// NUL or 8-bit byte, or is long.
void AppendIMAP4String(std::string& out, std::string_view text);
// As AppendIMAP4String, but NIL for an absent value.
void AppendIMAP4NString(std::string& out, std::string_view text, bool present);
// A header value without its folding: each CR LF is removed, the white space after it kept.
std::string UnfoldHeaderValue(std::string_view value);
// Upper-case copy (ASCII).
std::string UpperAscii(std::string_view text);

// The readable text of a mail: its first text part, transfer encoding undone, as UTF-8
// with CR LF line ends. The reply program quotes it; the list command processor reads
// the command from it.
#pragma once
#include <cstddef>
#include <string>

#include "common/MessagePart.h"

// A header value trimmed at both ends and in lower case.
std::string LowerTrimmed(const char* text);
// The media type of a part ("type/subtype" in lower case, comments and blanks off), or
// empty when its Content-Type names none.
std::string GetMediaType(const CMessagePart& part);
// Whether the part's transfer encoding is base64 or quoted-printable.
bool IsTransferEncoded(const CMessagePart& part);
// Every line end as CR LF, as the mail text around it has them.
std::string WithCrLf(const std::string& text);
// The body bytes (held in memory) with the part's transfer encoding undone.
std::string GetDecodedBody(const CMessagePart& part);
// The decoded text of the first text part (depth first through multipart bodies; an
// entity without Content-Type counts as text); false when there is none. A body left in
// its file is read only as far as needed for the first limit bytes of that text (the
// first part after a larger one may then not be seen); limit bytes are not cut off.
bool GetFirstText(const CMessagePart& entity, std::string& text, std::size_t limit = static_cast<std::size_t>(-1));

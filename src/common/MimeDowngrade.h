// 8-bit mail text for a server that does not take it: the parts with bytes above 127 are
// sent as quoted-printable instead.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/Message.h"

// True when data holds a byte above 127.
bool HasEightBitBytes(const std::uint8_t* data, std::size_t size);
// True when the part's body (in memory or in its file) holds a byte above 127.
bool HasEightBitBody(const CMessagePart& part);

// Encodes every part of the mail's body that holds bytes above 127 and is neither Base64
// nor quoted-printable already as quoted-printable, and names that encoding in the
// part's header; a multipart or message part is walked into (to kMaxMimeDepth). True
// when anything changed.
bool EncodeEightBitParts(CMail& mail);

// What the reply program writes: the reply with its quote of the answered mail and the
// delivery status report with the failed mail attached.
#pragma once
#include <cstddef>
#include <string>

#include "common/AutoReply.h"
#include "common/ByteSink.h"
#include "common/Message.h"

// The reply, handed to sink: the template in envelope form, then the head of the answered
// mail and the first quoteBytes bytes (whole characters) of the decoded text of its first
// text part. reply's MIME fields are set to cover the whole body: as they stand when it is
// ASCII, else UTF-8 quoted-printable.
void WriteReply(CMail& reply, const CMail& answered, std::size_t quoteBytes, IByteSink& sink);
// The delivery status report (RFC 3464), handed to sink: the template's text, the
// machine-readable part (reportingHost, one group per recipient of the failed mail, with the
// status fields the failure transcript carries in its header) and the failed mail (full, its
// body read in pieces where it was left in its file) or its header block. reply's
// Content-Type becomes multipart/report with the boundary.
void WriteReport(CMail& reply, const CMail& failed, bool full, const char* boundary, const char* reportingHost,
                 IByteSink& sink);

// What the reply program writes: the reply with its quote of the answered mail, the
// delivery status report with the failed mail attached, and the test whether a mail may
// be answered automatically at all.
#pragma once
#include <cstddef>
#include <string>

#include "common/Message.h"

// The reply: the template in envelope form, then the head and first quoteBytes bytes of
// the answered mail's body.
std::string BuildReply(const CMail& reply, const CMail& answered, std::size_t quoteBytes);
// The report: the template's text and the failed mail (full) or its header block.
// reply's Content-Type becomes multipart/report with the boundary.
std::string BuildReport(CMail& reply, const CMail& failed, bool full, const char* boundary);

// Why a mail must not get an automatic reply (a null sender, a mailer daemon, a mail that
// is automatic itself, bulk or list mail); empty when it may. answerBulk: bulk precedence
// is answered.
KVL::CString WhyNoAutoReply(const CMail& mail, bool answerBulk);
// The value of a header of the mail's other headers (name compared ignoring case).
KVL::CString FindHeaderValue(const CMail& mail, const char* name);

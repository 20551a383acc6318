// The rules of automatic answers (RFC 3834): which mails get none, so that two programs
// that answer mail never answer each other for ever.
#pragma once
#include "common/Message.h"

// The record of whom an account's automatic replies answered, a file in the account folder.
inline constexpr const char* kAutoReplyRecordName = "autoreplied";

// The mark every automatic answer carries.
inline constexpr const char* kAutoRepliedHeader = "Auto-Submitted: auto-replied";

// Why a mail must not get an automatic answer (a null sender, a mailer daemon, an
// "owner-*" or "*-request" address, the recipient's own address, a mail that is automatic
// itself, bulk or list mail); empty when it may. answerBulk: bulk precedence
// is answered.
KVL::CString WhyNoAutoReply(const CMail& mail, bool answerBulk);
// Whether the mail says a program sent it: an Auto-Submitted value other than "no"
// (parameters and comments aside).
bool IsAutoSubmitted(const CMail& mail);
// The first Auto-Submitted value that marks the mail automatic; empty when none does.
KVL::CString FindAutoSubmitted(const CMail& mail);
// The value of a header of the mail's other headers (name compared ignoring case).
KVL::CString FindHeaderValue(const CMail& mail, const char* name);

// The rules of automatic answers (RFC 3834): which mails get none, so that two programs
// that answer mail never answer each other for ever.
#pragma once
#include "common/Message.h"

// The record of whom an account's automatic replies answered, a file in the account folder.
inline constexpr const char* kAutoReplyRecordName = "autoreplied";

// The reply program's exit code for an answer not made or not handed over for a reason that
// passes (an SMTP server that answers 4xx or not at all, a full or read-only disk, memory
// short, a lock folder that cannot be used, a program that cannot be started): its caller
// runs it again later. 0 is done, 1 a failure for good (sysexits' EX_TEMPFAIL).
inline constexpr int kAnswerLaterExitCode = 75;

// The mark every automatic answer carries.
inline constexpr const char* kAutoRepliedHeader = "Auto-Submitted: auto-replied";

// Why a mail must not get an automatic answer (a null sender, a mailer daemon, an
// "owner-*" or "*-request" address, the recipient's own address, a mail that is automatic
// itself, bulk or list mail); empty when it may. answerBulk: bulk precedence
// is answered.
KVL::CString WhyNoAutoReply(const CMail& mail, bool answerBulk);
// What a log line says of a mail whose sender is not one address (CMail::GetAnswerAddress):
// 'sender "<the field as read, cut short>" is not one address'. Such a mail gets no answer
// and no report; the caller logs this once for the mail, never once per address.
KVL::CString DescribeNotOneSender(const CMail& mail);
// Whether the mail says a program sent it: an Auto-Submitted value other than "no"
// (parameters and comments aside).
bool IsAutoSubmitted(const CMail& mail);
// The first Auto-Submitted value that marks the mail automatic; empty when none does.
KVL::CString FindAutoSubmitted(const CMail& mail);
// The value of a header of the mail's other headers (name compared ignoring case).
KVL::CString FindHeaderValue(const CMail& mail, const char* name);
// A short text mail a program writes by itself (RFC 3834): from the null sender, with from
// as its From and Message-ID messageId, to the one recipient to, marked with mark (a whole
// "Auto-Submitted: ..." line), text/plain in UTF-8 (7bit, or quoted-printable when the text,
// which may repeat words of a mail from outside, is not ASCII).
CMail MakeAutomaticMail(const char* from, const char* to, const char* subject, const KVL::CString& text,
                        const char* messageId, const char* mark);

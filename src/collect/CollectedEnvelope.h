// The envelope of a collected mail as the collectors write it: the recipients they took and
// the one sender they chose on top, and none of the mail's own fields that readers of mail
// files would take for its envelope (X-Envelope-To, X-Envelope-From, Return-Path and their
// kin, EnvelopeFields.h), so a mail's own text never chooses where it goes nor whom an
// answer goes to; nor for the submitter the SMTP server vouches for (X-Authenticated-As)
// or the forwarding sender the delivery agent sets (X-Resent-For), so it never claims one.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Whether a collected mail's own field of this name is set aside: an envelope field (of
// recipients or of the sender), X-Authenticated-As or X-Resent-For.
bool IsSetAsideField(std::string_view name);

// The mail's header block with each field set aside renamed "X-Collected-<name as
// spelled>": still there for whoever reads the mail, read as no envelope or submitter. The
// mail has CR LF line ends and no NUL byte; its block and fields are found as the mail
// reader finds them in the file, below the collector's own lines (a line that begins with a
// blank continues a field, the mail's first one the last line on top; the block ends at a
// line of white space only that continues none; a field's name ends at its first colon).
struct CEnvelopeFieldsAside {
    std::string block;    // the header block renamed, when renamed holds
    std::size_t used = 0;  // bytes of the mail that block stands for (from its start)
    bool renamed = false;  // false: the mail stays as it is, block is empty
    // The sender chosen from the mail's own sender fields (ChooseSender); empty: the null sender.
    std::string sender;
};
CEnvelopeFieldsAside SetAsideEnvelopeFields(std::string_view mail);

// The one sender of the mail's own sender fields (X-Envelope-From, Envelope-From, X-Sender,
// Return-Path, in any case), their values given as they stand from the top, folding and
// all: the field on top is the last hop's (the provider's Return-Path), those below it may
// be the mail's own, which anyone who mails the collected mailbox writes. Each is read by
// the one reader of sender fields (ReadSenderAddress): the first from the top that names
// one address (a display name or comment around it aside) gives it, normalised; the first
// that is empty or "<>" gives the null sender; one that holds anything else (a list, a
// group, no "@") is passed over. None: the null sender (empty).
std::string ChooseSender(const std::vector<std::string_view>& values);

// "X-Envelope-From" and "X-Envelope-To" lines naming the sender and the recipients (none
// without recipients). Blanks and control bytes are dropped from the sender, which comes
// from the mail: it never reaches a line of its own.
std::string EnvelopeLines(const std::string& sender, const std::vector<std::string>& recipients);

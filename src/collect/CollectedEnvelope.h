// The envelope of a collected mail as the collectors write it: the recipients they took on
// top, and none of the mail's own fields that readers of mail files would take for
// recipients (X-Envelope-To and its kin, Delivered-To), so a mail's own text never chooses
// where it goes, nor for the submitter the SMTP server vouches for (X-Authenticated-As),
// so it never claims one.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Whether the mail library takes a field of this name (any case) for envelope recipients.
bool IsEnvelopeRecipientField(std::string_view name);
// Whether a collected mail's own field of this name is set aside: a recipient field, or
// X-Authenticated-As.
bool IsSetAsideField(std::string_view name);

// The mail's header block with each field set aside renamed "X-Collected-<name as
// spelled>": still there for whoever reads the mail, read as no recipient or submitter. The mail has CR LF line
// ends and no NUL byte; its block and fields are found as the mail reader finds them in
// the file, below the collector's own lines (a line that begins with a blank continues a
// field, the mail's first one the last line on top; the block ends at a line of white
// space only that continues none; a field's name ends at its first colon).
struct CRecipientFieldsAside {
    std::string block;    // the header block renamed, when renamed holds
    std::size_t used = 0;  // bytes of the mail that block stands for (from its start)
    bool renamed = false;  // false: the mail stays as it is, block is empty
};
CRecipientFieldsAside SetAsideRecipientFields(std::string_view mail);

// "X-Envelope-From" and "X-Envelope-To" lines naming the sender and the recipients (none
// without recipients). Blanks and control bytes are dropped from the sender, which comes
// from the mail: it never reaches a line of its own.
std::string EnvelopeLines(const std::string& sender, const std::vector<std::string>& recipients);

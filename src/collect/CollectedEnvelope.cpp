// Setting a collected mail's own envelope fields aside and writing the envelope taken.
#include "collect/CollectedEnvelope.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "common/Address.h"
#include "common/EnvelopeFields.h"
#include "kvl/CharSet.h"

namespace {

// The submitter the SMTP server vouches for: it writes the field for every mail it takes
// (none for a client that did not log in), and readers trust it (the POP3 server's XSENDER,
// AUTH= of the mail sent on). The forwarding sender: the delivery agent sets it on the
// copies it forwards, and the SMTP server drops it from clients it does not trust.
constexpr const char* kVouchedFields[] = {"X-Authenticated-As", "X-Resent-For"};

constexpr std::string_view kAsidePrefix = "X-Collected-";

template <std::size_t N>
bool IsOneOf(const char* const (&fields)[N], std::string_view name) {
    for (const char* field : fields)
        if (name.size() == std::strlen(field) && strncasecmp(name.data(), field, name.size()) == 0) return true;
    return false;
}

// The end of the line that starts at pos, its LF included.
std::size_t LineEnd(std::string_view mail, std::size_t pos) {
    std::size_t lf = mail.find('\n', pos);
    return lf == std::string_view::npos ? mail.size() : lf + 1;
}

}  // namespace

bool IsSetAsideField(std::string_view name) {
    return EnvelopeFieldOf(name) != EEnvelopeField::None || IsOneOf(kVouchedFields, name);
}

CEnvelopeFieldsAside SetAsideEnvelopeFields(std::string_view mail) {
    CEnvelopeFieldsAside aside;
    std::vector<std::string_view> senders;
    std::size_t pos = 0, copied = 0;
    while (pos < mail.size()) {
        std::size_t end = LineEnd(mail, pos);
        // The block's last line: white space only where a field would begin (a line that
        // begins with a blank was taken with the field before it; the mail's first line
        // continues the one written on top of it).
        bool continued = pos == 0 && (mail[0] == ' ' || mail[0] == '\t');
        if (!continued && KVL::TrimmedWhite(mail.substr(pos, end - pos)).empty()) break;
        std::size_t start = pos;
        pos = end;
        while (pos < mail.size() && (mail[pos] == ' ' || mail[pos] == '\t')) pos = LineEnd(mail, pos);
        std::string_view field = mail.substr(start, pos - start);
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = KVL::TrimmedWhite(field.substr(0, colon));
        if (!IsSetAsideField(name)) continue;
        if (IsEnvelopeSenderKind(EnvelopeFieldOf(name))) senders.push_back(field.substr(colon + 1));
        std::size_t at = start;
        while (KVL::IsWhiteSpace(mail[at])) ++at;
        aside.block.append(mail.substr(copied, at - copied)).append(kAsidePrefix);
        copied = at;
        aside.renamed = true;
    }
    aside.used = pos;
    if (aside.renamed) aside.block.append(mail.substr(copied, pos - copied));
    aside.sender = ChooseSender(senders);
    return aside;
}

std::string ChooseSender(const std::vector<std::string_view>& values) {
    for (std::string_view value : values) {
        // Read as every program that answers the mail reads it. One address of any length
        // is the sender: what answers it decides whether a path holds it.
        KVL::CString address;
        SenderForm read = ReadSenderAddress(value, address, SIZE_MAX);
        if (read == SenderForm::one) return std::string(address.GetBuffer(), address.GetLength());
        // A bounce says so: no field below makes it one to be answered.
        if (read == SenderForm::null) return std::string();
    }
    return std::string();
}

std::string EnvelopeLines(const std::string& sender, const std::vector<std::string>& recipients) {
    if (recipients.empty()) return std::string();
    std::string from;
    for (char c : sender)
        if (static_cast<unsigned char>(c) > ' ' && c != 0x7f) from += c;
    std::string lines = "X-Envelope-From: " + from + "\r\nX-Envelope-To: ";
    for (std::size_t i = 0; i < recipients.size(); ++i) lines += (i ? ", " : "") + recipients[i];
    return lines + "\r\n";
}

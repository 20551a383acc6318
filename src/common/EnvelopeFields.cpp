// The envelope fields of a mail file.
#include "common/EnvelopeFields.h"

#include <cstring>
#include <strings.h>

namespace {

struct CEnvelopeFieldName {
    const char* name;
    EEnvelopeField kind;
};

// Several names map to one kind, so X-Delivered-To and X-Original-To both give StandInTo; a name
// missing from the table gives EEnvelopeField::None.
constexpr CEnvelopeFieldName kFields[] = {
    {"X-Envelope-To", EEnvelopeField::EnvelopeTo},     {"Envelope-To", EEnvelopeField::EnvelopeTo},
    {"X-Delivered-To", EEnvelopeField::StandInTo},     {"X-Original-To", EEnvelopeField::StandInTo},
    {"X-Rcpt-To", EEnvelopeField::StandInTo},          {"X-Real-To", EEnvelopeField::StandInTo},
    {"X-Receiver", EEnvelopeField::StandInTo},         {"Delivered-To", EEnvelopeField::DeliveredTo},
    {"X-Envelope-From", EEnvelopeField::EnvelopeFrom}, {"Envelope-From", EEnvelopeField::EnvelopeFrom},
    {"X-Sender", EEnvelopeField::Sender},              {"Return-Path", EEnvelopeField::ReturnPath},
};

}  // namespace

EEnvelopeField EnvelopeFieldOf(std::string_view name) {
    // The length test comes first, so strncasecmp over name.size() bytes matches whole names only:
    // "Envelope-T" is three bytes shorter than "X-Envelope-To" and matches neither entry.
    for (const CEnvelopeFieldName& field : kFields)
        if (name.size() == std::strlen(field.name) && strncasecmp(name.data(), field.name, name.size()) == 0)
            return field.kind;
    return EEnvelopeField::None;
}

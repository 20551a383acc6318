// The header fields the mail reader takes for a mail's envelope, in one table: CMail reads
// them by it, and whoever must keep a mail's own text from choosing its envelope (the
// collectors set them aside) finds them by it, so the two never drift apart.
#pragma once
#include <string_view>

enum class EEnvelopeField {
    None,
    EnvelopeTo,    // X-Envelope-To, Envelope-To: the recipients
    StandInTo,     // X-Delivered-To and its kin: the recipients while no X-Envelope-To gives them
    DeliveredTo,   // Delivered-To: one recipient while none is known yet
    EnvelopeFrom,  // X-Envelope-From, Envelope-From: the sender (a later one replaces an earlier one)
    Sender,        // X-Sender: the sender while none is known yet (an empty EnvelopeFrom is known)
    ReturnPath,    // Return-Path: the return path, and the sender, as Sender
};

// The kind of a field name, compared without regard to case.
EEnvelopeField EnvelopeFieldOf(std::string_view name);
inline bool IsEnvelopeSenderKind(EEnvelopeField kind) {
    return kind == EEnvelopeField::EnvelopeFrom || kind == EEnvelopeField::Sender ||
           kind == EEnvelopeField::ReturnPath;
}

// The data items of a FETCH command: names, macros, sections and partial windows.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "corvelle/IMAP4CommandLine.h"
#include "corvelle/IMAP4MessageStructure.h"

struct CFetchItem {
    enum class EKind {
        Uid, Flags, InternalDate, Size, Envelope, BodyStructure, Body,
        Section,       // BODY[...] and BODY.PEEK[...]
        Rfc822,        // BODY[] labelled RFC822
        Rfc822Header,  // BODY.PEEK[HEADER] labelled RFC822.HEADER
        Rfc822Text,    // BODY[TEXT] labelled RFC822.TEXT
    } kind = EKind::Uid;
    CFetchSection section;
    std::string sectionText;  // as the client wrote it, for the label
    bool peek = false;
    bool partial = false;
    std::size_t start = 0, count = 0;

    bool NeedsMail() const { return kind != EKind::Uid && kind != EKind::Flags; }
    // Sets \Seen when fetched from a writable mailbox.
    bool SetsSeen() const {
        return (kind == EKind::Section && !peek) || kind == EKind::Rfc822 || kind == EKind::Rfc822Text;
    }
};

// The items of the FETCH argument (an atom, a macro or a parenthesised list); false for an
// unknown item or a malformed section or window (the command answers BAD).
bool ParseFetchItems(const CIMAP4Token& token, std::vector<CFetchItem>& items);

// FETCH and UID FETCH: flags, dates, sizes, ENVELOPE, BODYSTRUCTURE and the mail's bytes
// exactly as stored, whole or by section; body sections set \Seen unless peeked at.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Date.h"
#include "corvelle/IMAP4FetchItems.h"
#include "corvelle/IMAP4MailBytes.h"
#include "corvelle/IMAP4Mailbox.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"

namespace {

// Replies are sent in pieces of about this size: large enough to fill the connection,
// small enough that a FETCH of a whole mailbox is never held in memory.
constexpr std::size_t kSendChunk = 64 * 1024;

void AppendLiteral(std::string& out, std::string_view data) {
    char head[32];
    std::snprintf(head, sizeof head, "{%zu}\r\n", data.size());
    out += head;
    out.append(data.data(), data.size());
}

// The bytes of a section item, its window applied.
void AppendSection(std::string& out, const CFetchItem& item, const char* label, std::string_view mail,
                   std::unique_ptr<CMessageStructure>& structure, std::size_t headerSize) {
    out += label;
    std::string_view data;
    std::string built;
    bool exists = true;
    const CFetchSection& section = item.section;
    if (section.path.empty() && section.text == CFetchSection::EText::None) {
        data = mail;
    } else if (section.path.empty() && section.text == CFetchSection::EText::Header) {
        data = mail.substr(0, headerSize);
    } else if (section.path.empty() && section.text == CFetchSection::EText::Text) {
        data = mail.substr(headerSize);
    } else if (section.path.empty() && (section.text == CFetchSection::EText::HeaderFields ||
                                        section.text == CFetchSection::EText::HeaderFieldsNot)) {
        built = SelectHeaderFields(mail.substr(0, headerSize), section.fields,
                                   section.text == CFetchSection::EText::HeaderFields);
        data = built;
    } else {
        if (!structure) structure = std::make_unique<CMessageStructure>(mail);
        CSectionData result = structure->GetSection(section);
        exists = result.exists;
        if (result.built) {
            built = std::move(result.bytes);
            data = built;
        } else if (exists) {
            data = mail.substr(result.offset, result.length);
        }
    }
    if (item.partial) {
        char origin[32];
        std::snprintf(origin, sizeof origin, "<%zu>", item.start);
        out += origin;
        std::size_t start = item.start < data.size() ? item.start : data.size();
        data = data.substr(start, item.count);
    }
    out += ' ';
    if (!exists) out += "NIL";
    else AppendLiteral(out, data);
}

// The mailbox folder's descriptor for the command; closed also when a send fails.
struct CFolder {
    int fd;
    ~CFolder() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void CIMAP4Command_Fetch::Execute() {
    std::vector<Range> ranges;
    if (ArgCount() != 2 || m_args[0].kind != EIMAP4TokenKind::Atom || !ParseSequenceSet(m_args[0].text, ranges)) {
        BadArguments();
        return;
    }
    std::vector<CFetchItem> items;
    if (!ParseFetchItems(m_args[1], items)) {
        Reply("BAD invalid FETCH item or section");
        return;
    }
    CIMAP4MailboxWrapper* view = m_session.GetView();
    std::vector<std::pair<unsigned, unsigned>> targets;  // sequence number, UID
    if (m_bUid) {
        std::vector<unsigned> uids = view->GetUIDs();
        std::vector<unsigned> positions;
        ResolveUIDs(ranges, uids, positions);
        for (unsigned p : positions) targets.emplace_back(p + 1, uids[p]);
    } else {
        std::vector<unsigned> numbers;
        if (ResolveSequenceNumbers(ranges, view->GetCount(), numbers) != ESequenceResolve::Ok) {
            Reply("BAD invalid sequence number");
            return;
        }
        for (unsigned n : numbers) targets.emplace_back(n, view->GetUID(n));
    }
    bool needsMail = false, needsData = false, needsStatus = false, setsSeen = false, hasFlags = false;
    bool headerOnly = true;
    for (const CFetchItem& item : items) {
        needsMail |= item.NeedsMail();
        // Size and date come from the file's status; the rest needs its bytes, some only
        // those of the header block.
        bool data = item.NeedsMail() && item.kind != CFetchItem::EKind::InternalDate &&
                    item.kind != CFetchItem::EKind::Size;
        needsData |= data;
        headerOnly &= !data || item.NeedsHeaderOnly();
        needsStatus |= item.kind == CFetchItem::EKind::InternalDate || item.kind == CFetchItem::EKind::Size;
        setsSeen |= item.SetsSeen();
        hasFlags |= item.kind == CFetchItem::EKind::Flags;
    }
    setsSeen &= view->IsWritable();

    // The mails are opened relative to their folder: one path walk per command.
    CFolder folderGuard{needsMail ? ::open(view->GetMailbox()->GetPath(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1};
    int folder = folderGuard.fd;
    if (needsMail && folder < 0) {
        Reply("NO FETCH failed, can't load mail");
        return;
    }
    std::string out;
    bool flagsChanged = false, failed = false;
    char text[128];
    CIMAP4MailBytes mail;  // its buffer serves mail after mail
    for (const auto& [seq, uid] : targets) {
        std::snprintf(text, sizeof text, "%u.eml", uid);
        if (needsMail && !mail.Load(folder, text, needsStatus, needsData, headerOnly)) {
            failed = true;  // gone meanwhile (expunged by another session)
            continue;
        }
        unsigned flags = view->GetFlags(uid);
        bool seenNow = false;
        if (setsSeen && !(flags & kFlagSeen)) {
            // Set before the items are written, so FLAGS anywhere in the list shows it.
            view->ChangeFlags(uid, kFlagSeen, 0, flags);
            seenNow = flagsChanged = true;
        }
        std::snprintf(text, sizeof text, "* %u FETCH (", seq);
        out += text;
        bool first = true;
        auto separate = [&]() {
            if (!first) out += ' ';
            first = false;
        };
        if (m_bUid) {
            separate();
            std::snprintf(text, sizeof text, "UID %u", uid);
            out += text;
        }
        std::string_view raw = mail.GetData();
        std::size_t headerSize = mail.GetHeaderSize();
        std::unique_ptr<CMessageStructure> structure;
        auto getStructure = [&]() -> CMessageStructure& {
            if (!structure) structure = std::make_unique<CMessageStructure>(raw);
            return *structure;
        };
        for (const CFetchItem& item : items) {
            using EKind = CFetchItem::EKind;
            if (item.kind == EKind::Uid && m_bUid) continue;
            separate();
            switch (item.kind) {
            case EKind::Uid:
                std::snprintf(text, sizeof text, "UID %u", uid);
                out += text;
                break;
            case EKind::Flags:
                out += "FLAGS (";
                out += FlagsToString(flags).GetBuffer();
                out += ')';
                break;
            case EKind::InternalDate:
                out += "INTERNALDATE \"";
                out += FormatInternalDate(mail.GetInternalDate());
                out += '"';
                break;
            case EKind::Size:
                // The size of the bytes that RFC822 and BODY[] serve.
                std::snprintf(text, sizeof text, "RFC822.SIZE %llu", static_cast<unsigned long long>(mail.GetSize()));
                out += text;
                break;
            case EKind::Envelope:
                out += "ENVELOPE ";
                out += getStructure().GetEnvelope();
                break;
            case EKind::BodyStructure:
                out += "BODYSTRUCTURE ";
                out += getStructure().GetBodyStructure(true);
                break;
            case EKind::Body:
                out += "BODY ";
                out += getStructure().GetBodyStructure(false);
                break;
            case EKind::Rfc822:
                AppendSection(out, item, "RFC822", raw, structure, headerSize);
                break;
            case EKind::Rfc822Header:
                AppendSection(out, item, "RFC822.HEADER", raw, structure, headerSize);
                break;
            case EKind::Rfc822Text:
                AppendSection(out, item, "RFC822.TEXT", raw, structure, headerSize);
                break;
            case EKind::Section: {
                std::string label = "BODY[" + item.sectionText + "]";
                AppendSection(out, item, label.c_str(), raw, structure, headerSize);
                break;
            }
            }
        }
        if (seenNow && !hasFlags) {
            separate();
            out += "FLAGS (";
            out += FlagsToString(flags).GetBuffer();
            out += ')';
        }
        out += ")\r\n";
        if (out.size() >= kSendChunk) {
            m_session.SendData(out);
            out.clear();
        }
    }
    if (flagsChanged) view->SaveFlags();
    if (failed) Finish("NO FETCH failed, can't load mail", false, out);
    else Finish(m_bUid ? "OK UID FETCH completed" : "OK FETCH completed", false, out);
}

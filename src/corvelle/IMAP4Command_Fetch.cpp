// FETCH and UID FETCH: flags, dates, sizes, ENVELOPE, BODYSTRUCTURE and the mail's bytes
// exactly as stored, whole or by section; body sections set \Seen unless peeked at.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Date.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4FetchItems.h"
#include "corvelle/IMAP4MailBytes.h"
#include "corvelle/IMAP4Mailbox.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

// Replies are sent in pieces of about this size: large enough to fill the connection,
// small enough that a FETCH of a whole mailbox is never held in memory.
constexpr std::size_t kSendChunk = 64 * 1024;

void AppendLiteralLength(std::string& out, std::size_t length) {
    char head[32];
    std::snprintf(head, sizeof head, "{%zu}\r\n", length);
    out += head;
}

// What the structure reads of the mail: the bytes held from memory, the rest from the file.
CMessageStructure::CReader MailReader(const CIMAP4MailBytes& mail) {
    return [&mail](std::size_t offset, std::size_t length, const std::function<bool(const char*, std::size_t)>& put) {
        try {
            mail.Read(offset, length, put);
        } catch (const KVL::CFileException& e) {
            // Part of the answer may be out: only ending the connection tells the client.
            KVL::GetLogger().Error("reading a mail failed while it was sent, system error %s",
                                   e.DescribeError().c_str());
            KVL::ThrowSocketException("IMAP4Command_Fetch", __LINE__, 10053);
        }
    };
}

// Passes on the bytes of a window of what it is handed: count bytes from start.
class CWindowSink : public IByteSink {
public:
    CWindowSink(IByteSink& out, std::size_t start, std::size_t count) : m_out(out), m_nSkip(start), m_nLeft(count) {}
    void Put(const char* data, std::size_t size) override {
        std::size_t skip = std::min(size, m_nSkip);
        m_nSkip -= skip;
        std::size_t take = std::min(size - skip, m_nLeft);
        m_nLeft -= take;
        if (take > 0) m_out.Put(data + skip, take);
    }
    bool IsFull() const { return m_nLeft == 0; }

private:
    IByteSink& m_out;
    std::size_t m_nSkip;
    std::size_t m_nLeft;
};

// The bytes of a section item, its window applied. Literals larger than a send piece go
// out straight from the file: out leads, and the bytes follow a piece at a time.
void AppendSection(CIMAP4Session& session, std::string& out, const CFetchItem& item, const char* label,
                   const CIMAP4MailBytes& mail, std::unique_ptr<CMessageStructure>& structure) {
    out += label;
    std::size_t headerSize = mail.GetHeaderSize();
    std::size_t size = static_cast<std::size_t>(mail.GetSize());
    std::size_t offset = 0, length = 0;  // of the mail
    bool exists = true;
    const CFetchSection& section = item.section;
    bool select = section.text == CFetchSection::EText::HeaderFields ||
                  section.text == CFetchSection::EText::HeaderFieldsNot;
    if (section.path.empty() && section.text == CFetchSection::EText::None) {
        length = size;
    } else if (section.path.empty() && (section.text == CFetchSection::EText::Header || select)) {
        length = headerSize;
    } else if (section.path.empty() && section.text == CFetchSection::EText::Text) {
        offset = headerSize;
        length = size - headerSize;
    } else {
        if (!structure) structure = std::make_unique<CMessageStructure>(MailReader(mail), size);
        CSectionData result = structure->GetSection(section);
        exists = result.exists;
        offset = result.offset;
        length = result.length;
    }
    CMessageStructure::CReader read = MailReader(mail);
    bool wanted = section.text == CFetchSection::EText::HeaderFields;
    // The lines of a header held in memory are picked once; those of a longer header are
    // picked twice as it is read from the file, to count them and to send them.
    bool picked = select && exists && offset + length <= mail.GetData().size();
    std::string selection;
    if (picked) selection = SelectHeaderFields(mail.GetData().substr(offset, length), section.fields, wanted);
    // Hands the section's bytes from start on to sink, until it has taken count of them.
    auto produce = [&](IByteSink& sink, std::size_t start, std::size_t count) {
        if (picked) {
            sink.Put(selection.data() + start, count);
            return;
        }
        if (!select) {
            read(offset + start, count, [&](const char* data, std::size_t n) {
                sink.Put(data, n);
                return true;
            });
            return;
        }
        CWindowSink window(sink, start, count);
        CHeaderFieldSelector selector(section.fields, wanted, window);
        read(offset, length, [&](const char* data, std::size_t n) {
            selector.Put(data, n);
            return !selector.IsDone() && !window.IsFull();
        });
        selector.Finish();
    };
    std::size_t total = picked ? selection.size() : length;
    if (select && exists && !picked) {
        CCountingSink counted;
        produce(counted, 0, SIZE_MAX);
        total = counted.GetCount();
    }
    std::size_t start = 0, count = total;
    if (item.partial) {
        char origin[32];
        std::snprintf(origin, sizeof origin, "<%zu>", item.start);
        out += origin;
        start = std::min(item.start, total);
        count = std::min(total - start, item.count);
    }
    out += ' ';
    if (!exists) {
        out += "NIL";
        return;
    }
    AppendLiteralLength(out, count);
    if (count <= kSendChunk) {
        CStringSink sink(out);
        produce(sink, start, count);
    } else {
        session.SendPieces(out, [&](IByteSink& sink) { produce(sink, start, count); });
        out.clear();
    }
}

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
    for (const CFetchItem& item : items) {
        needsMail |= item.NeedsMail();
        // Size and date come from the file's status; the rest needs its bytes, some only
        // those of the header block.
        bool data = item.NeedsMail() && item.kind != CFetchItem::EKind::InternalDate &&
                    item.kind != CFetchItem::EKind::Size;
        needsData |= data;
        needsStatus |= item.kind == CFetchItem::EKind::InternalDate || item.kind == CFetchItem::EKind::Size;
        setsSeen |= item.SetsSeen();
        hasFlags |= item.kind == CFetchItem::EKind::Flags;
    }
    setsSeen &= view->IsWritable();

    // The mails are opened relative to their folder: one path walk per command.
    CMailFolder mails(needsMail ? view->GetMailbox() : nullptr);
    int folder = mails.Get();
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
        // The header block is read; the rest is read from the file where an item needs it.
        if (needsMail && !mail.Load(folder, text, needsStatus, needsData, true)) {
            failed = true;  // gone meanwhile (expunged by another session)
            continue;
        }
        unsigned flags = view->GetFlags(uid);
        bool seenNow = false;
        // Set before the items are written, so FLAGS anywhere in the list shows it (not on
        // a mail removed meanwhile: no state is kept for it).
        if (setsSeen && !(flags & kFlagSeen) && view->ChangeFlags(uid, kFlagSeen, 0, flags))
            seenNow = flagsChanged = true;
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
        std::unique_ptr<CMessageStructure> structure;
        std::unique_ptr<CMessageStructure> header;  // of the top header block alone
        auto getStructure = [&]() -> CMessageStructure& {
            if (!structure) structure = std::make_unique<CMessageStructure>(MailReader(mail), mail.GetSize());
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
                if (!structure && !header)
                    header = std::make_unique<CMessageStructure>(MailReader(mail), mail.GetSize(), true);
                out += (structure ? *structure : *header).GetEnvelope();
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
                AppendSection(m_session, out, item, "RFC822", mail, structure);
                break;
            case EKind::Rfc822Header:
                AppendSection(m_session, out, item, "RFC822.HEADER", mail, structure);
                break;
            case EKind::Rfc822Text:
                AppendSection(m_session, out, item, "RFC822.TEXT", mail, structure);
                break;
            case EKind::Section: {
                std::string label = "BODY[" + item.sectionText + "]";
                AppendSection(m_session, out, item, label.c_str(), mail, structure);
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
    // \Seen that could not be written stays in memory (the next save takes it); the
    // client hears that it is not kept yet.
    if (flagsChanged && !view->SaveFlags()) {
        int err = errno;
        if (IsServerFailure(err)) {
            Finish(ServerFailureReply(m_bUid ? "UID FETCH" : "FETCH", err).c_str(), false, out);
            return;
        }
    }
    if (failed) Finish("NO FETCH failed, can't load mail", false, out);
    else Finish(m_bUid ? "OK UID FETCH completed" : "OK FETCH completed", false, out);
}

// The mail's header block: read with the envelope first, written in the fixed header
// order of the suite. Whole mail files are read and written in MessageFile.cpp.
#include "common/Message.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Address.h"
#include "common/EnvelopeFields.h"
#include "common/ExceptionLog.h"
#include "common/HeaderBlock.h"
#include "common/WrittenAddress.h"
#include "kvl/CharSet.h"
#include "kvl/CException.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CLogger.h"
#include "kvl/LockWait.h"

namespace {

const char kFile[] = "Common/Message";

// A header line as it is kept: only its line end goes. The blanks of a continuation line
// and control bytes stay, so the value is written back as read.
std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

KVL::CString ToString(std::string_view s) { return KVL::CString(s.data(), static_cast<unsigned>(s.size())); }

// A value for a single header line: CR, LF and NUL are dropped.
std::string SingleLine(const char* value) {
    std::string out;
    for (const char* p = value; *p; ++p)
        if (*p != '\r' && *p != '\n') out += *p;
    return out;
}

// A value that may be folded: a line break followed by a blank is a fold and stays as it
// is; any other becomes the fold CR LF TAB. A break that would leave an empty or blank
// line is dropped, so no value can end the header block or start a header line of its own.
std::string Folded(std::string_view raw) {
    // NUL never reaches a header line; dropped first, so a piece of NULs counts as blank.
    std::string value;
    value.reserve(raw.size());
    for (char c : raw)
        if (c != 0) value += c;
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= value.size()) {
        std::size_t end = value.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = value.size();
        std::string_view piece = std::string_view(value).substr(pos, end - pos);
        if (first) {
            out.append(piece);
            first = false;
        } else if (!KVL::TrimmedWhite(piece).empty()) {
            out += piece.front() == ' ' || piece.front() == '\t' ? "\r\n" : "\r\n\t";
            out.append(piece);
        }
        if (end == value.size()) break;
        pos = end + 1;
        if (value[end] == '\r' && pos < value.size() && value[pos] == '\n') ++pos;
    }
    return out;
}

// True when Folded would give the value back as it is: no NUL, and every line break a CR
// LF followed by a blank and more than blanks. Most values hold no line break at all.
bool IsFolded(std::string_view value) {
    for (std::size_t at = value.find_first_of(std::string_view("\r\n\0", 3)); at != std::string_view::npos;
         at = value.find_first_of(std::string_view("\r\n\0", 3), at + 2)) {
        if (value[at] != '\r' || at + 2 >= value.size() || value[at + 1] != '\n') return false;
        std::string_view piece = value.substr(at + 2, value.find_first_of("\r\n", at + 2) - (at + 2));
        if ((piece.front() != ' ' && piece.front() != '\t') || KVL::TrimmedWhite(piece).empty()) return false;
    }
    return true;
}

// One header line of prefix (the field's name, colon and blanks, CFieldSpellings::Prefix)
// and value; none for an empty value. A value that needs no change goes out from where
// it lies, so a large field is not copied to be written.
void AddLine(IHeaderLineSink& lines, const std::string& prefix, std::string_view text) {
    if (KVL::TrimmedWhite(text).empty()) return;
    // A prefix without a line break changes nothing of the value's folding.
    if (IsFolded(text) && prefix.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
        lines.Line(prefix, text);
        return;
    }
    std::string folded = Folded(text);
    if (KVL::TrimmedWhite(folded).empty()) return;
    // Folded text folds to itself: behind a prefix without a line break it goes on as it
    // is, not joined and folded again (a value holding a NUL would cost four times its size).
    if (prefix.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
        lines.Line(prefix, folded);
        return;
    }
    // The blanks after the colon may hold a fold of their own.
    lines.Line(Folded(prefix + folded), {});
}

void AddLine(IHeaderLineSink& lines, const std::string& prefix, const KVL::CString& value) {
    AddLine(lines, prefix, std::string_view(value.GetBuffer(), value.GetLength()));
}

void AddAddressLine(IHeaderLineSink& lines, const std::string& prefix, const KVL::CString& address) {
    if (address.IsEmpty()) return;
    lines.Line(Folded(prefix) + "<" + SingleLine(address) + ">", {});
}

KVL::CString Normalized(const KVL::CString& value) {
    KVL::CString out;
    NormalizeAddress(value, out);
    return out;
}

// What a field that names no single address shows (NormalizeCutAddress): a Message-ID,
// which is no address, and the sender field a sending client names when it refuses it.
KVL::CString Cut(const KVL::CString& value) {
    KVL::CString out;
    NormalizeCutAddress(std::string_view(value.GetBuffer(), value.GetLength()), out);
    return out;
}

// The envelope sender a sender field gives: the one mailbox it names, read as every
// program that sends from it or answers it reads it (ReadSenderAddress: a display name, a
// comment or a source route around it dropped), empty for the null sender. Any other text
// gives what NormalizeCutAddress shows of it, for a sending client to name and refuse;
// GetAnswerAddress still sees the field as read, and neither From nor a Return-Path is
// written from it (oneOrNone turns false: the field names several or none). The field is
// read once for both.
KVL::CString SenderFieldAddress(const KVL::CString& value, bool& oneOrNone) {
    KVL::CString address;
    oneOrNone = ReadSenderAddress(std::string_view(value.GetBuffer(), value.GetLength()), address, SIZE_MAX) !=
                SenderForm::notOne;
    return oneOrNone ? address : Cut(value);
}

// The recipient a Delivered-To value names: one address, read as every address is, after
// plain words that tell who delivered it ("mailing list news@x.test"); empty when it names
// none or several. A word holding anything but atext and dots (an '@', a quote, a bracket, a
// comment) begins the address, so nothing in a comment or name is ever taken for it
// ("a@x (was <b@y>)" is a@x, "(<b@y>)" none). A quoted local part keeps its blanks.
KVL::CString DeliveredToAddress(std::string_view value) {
    constexpr const char* kBlanks = " \t\r\n";
    std::size_t start = value.find_first_not_of(kBlanks);
    while (start != std::string_view::npos) {
        std::size_t end = start;
        while (end < value.size() && (IsAtext(value[end]) || value[end] == '.')) ++end;
        std::size_t next = end == start ? std::string_view::npos : value.find_first_not_of(kBlanks, end);
        if (next == std::string_view::npos || next == end) break;
        start = next;
    }
    KVL::CString address;
    ReadWrittenAddress(value.substr(std::min(start, value.size())), AddressSource::recipient, address);
    return address;
}

// The recipients of text, split at ',', ';', '<' and '>' and trimmed, to the end of list,
// where they lie: a text of 100,000 addresses costs their block, not an entry each. A
// quoted local part is not split: what it holds is its own ("a,b"@x, "<bob>"@x).
void AddSplitRecipients(std::string_view text, CHeaderLines& list) {
    bool quotes = QuotesCount(text);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t stop = std::min(FindUnquotedOf(text, ",;<>", at, quotes), text.size());
        std::string_view recipient = KVL::TrimmedWhite(text.substr(at, stop - at));
        if (!recipient.empty()) list.AddTail(recipient);
        at = stop + 1;
    }
}

// Where the first ':' outside quoted strings, angle brackets and a domain literal's square
// brackets lies; npos for none.
std::size_t GroupColon(std::string_view text, bool quotes) {
    for (std::size_t at = FindUnquotedOf(text, ":<[", 0, quotes); at != std::string_view::npos;
         at = FindUnquotedOf(text, ":<[", at + 1, quotes)) {
        if (text[at] == ':') return at;
        at = text.find(text[at] == '<' ? '>' : ']', at);
        if (at == std::string_view::npos) break;
    }
    return std::string_view::npos;
}

// The addresses of an envelope recipient field, each normalised, to the end of list: the
// value may list several, separated by ',' or ';' ("<a@x>, <b@y>"); the commas of a
// source route are none ("<@a,@b:x@y>" is x@y), nor those in a comment or a quoted name.
// Each piece is read as one address (ReadWrittenAddress); one that names several or none
// gives no recipient. One pass, with no list of its own: a field of a million
// addresses costs the recipients' list, and time in proportion to its length.
void AddEnvelopeAddresses(const char* value, CHeaderLines& list) {
    std::string_view text = value != nullptr ? value : "";  // up to a NUL, as the text is split
    // Separators and brackets are looked for outside comments: one there names nobody.
    std::string blanked = BlankedComments(text);
    std::string_view outside = blanked;
    bool quotes = QuotesCount(text);
    // From a quote left open or a parenthesis that opens no comment on, no separator is
    // known to be one ("a@x (c\\), b@y (d)"): the rest is one piece, which names nobody.
    // A group's colon (outside brackets, where a route or a domain literal holds one) makes
    // the rest one piece too: no member of a group is taken alone ("team: a@x, b@y;").
    std::size_t unread = std::min({FindUnquotedOf(outside, "(", 0, quotes), quotes ? text.size() : text.find('"'),
                                   GroupColon(outside, quotes)});
    auto separator = [&](std::size_t from) {
        std::size_t at = FindUnquotedOf(outside, ",;", from, quotes);
        return at < unread ? at : text.size();
    };
    std::size_t open = FindUnquotedOf(outside, "<", 0, quotes);
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = separator(start);
        if (open < start) open = FindUnquotedOf(outside, "<", start, quotes);
        if (open < end) {
            std::string_view route = text.substr(open + 1);
            while (!route.empty() && KVL::IsWhiteSpace(route.front())) route.remove_prefix(1);
            if (!route.empty() && route.front() == '@' && DropSourceRoute(route)) end = separator(text.size() - route.size());
        }
        std::string_view piece = KVL::TrimmedWhite(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        // Each piece is one address as every address is read, or names nobody: never a part
        // of it ("a@x <b@y>").
        KVL::CString address;
        if (ReadWrittenAddress(piece, AddressSource::recipient, address) == WrittenAddress::notOne)
            KVL::GetLogger().Warning("recipient \"%.*s\" names no single address: no recipient taken from it",
                                     static_cast<int>(std::min<std::size_t>(piece.size(), 200)), piece.data());
        else if (!address.IsEmpty())
            list.AddTail(address);
    }
}
}  // namespace

// ---- CMessage -------------------------------------------------------------------------

CMessage::CMessage() : m_strDate(m_date.FormatMailDate()) {}

CMessage::CMessage(const CMessage& other)
    : CMessagePart(other),
      m_strFromAddress(other.m_strFromAddress),
      m_strFromName(other.m_strFromName),
      m_strMessageID(other.m_strMessageID),
      m_strSubject(other.m_strSubject),
      m_strDate(other.m_strDate),
      m_strOrganization(other.m_strOrganization),
      m_strReferences(other.m_strReferences),
      m_strMimeVersion(other.m_strMimeVersion),
      m_keptFrom(other.m_keptFrom),
      m_keptMessageID(other.m_keptMessageID) {}

CMessage::~CMessage() = default;

int CMessage::ParseHeaderField(KVL::CString name, KVL::CString value) {
    if (name.CompareNoCase("Message-ID") == 0) {
        m_strMessageID = Cut(value);
        m_keptMessageID.Keep(value, m_strMessageID);
    } else if (name.CompareNoCase("From") == 0) {
        SetFrom(Token(value));
        m_keptFrom.Keep(value, m_strFromAddress, m_strFromName);
    }
    else if (name.CompareNoCase("Organization") == 0) m_strOrganization = std::move(value);
    else if (name.CompareNoCase("Subject") == 0) m_strSubject = std::move(value);
    else if (name.CompareNoCase("Date") == 0) m_strDate = std::move(value);
    else if (name.CompareNoCase("MIME-Version") == 0) m_strMimeVersion = Token(std::move(value));
    else if (name.CompareNoCase("References") == 0) m_strReferences = std::move(value);
    else CMessagePart::ParseHeaderField(std::move(name), std::move(value));
    return 1;
}

void CMessage::SetFromAddress(const char* address) { m_strFromAddress = address ? address : ""; }

void CMessage::SetFrom(const char* value) {
    std::string_view v = value ? value : "";
    // The address is the one the field names, read as every address is: a comment or the
    // display name never gives it, and a field naming several or none gives none.
    KVL::CString address;
    ReadWrittenAddress(v, AddressSource::fieldValue, address);
    m_strFromAddress = address;
    // The display name: what stands before the brackets, or a comment. A bracket in a
    // comment is no bracket of the field.
    std::string outside = BlankedComments(v);
    std::size_t open = outside.find('<'), close = outside.rfind('>');
    if (open != std::string::npos && close != std::string::npos) {
        std::size_t q1 = v.find('"'), q2 = v.rfind('"');
        if (q1 != std::string_view::npos) {
            m_strFromName = ToString(q2 > q1 ? v.substr(q1 + 1, q2 - q1 - 1) : v.substr(q1 + 1));
        } else {
            std::string_view name = v.substr(0, open);
            while (!name.empty() && KVL::IsWhiteSpace(name.back())) name.remove_suffix(1);
            m_strFromName = ToString(name);
        }
    } else if (v.find(' ') != std::string_view::npos) {
        std::size_t p1 = v.find('('), p2 = v.rfind(')');
        if (p1 != std::string_view::npos && p2 != std::string_view::npos && p2 > p1)
            m_strFromName = ToString(v.substr(p1 + 1, p2 - p1 - 1));
    }
}

namespace {
// A line (with its line end) that ends in exactly one CR LF: joined to the next with CR LF
// as the reader joins folded lines, it stays as it lies.
bool EndsInOneCrLf(std::string_view raw) {
    std::size_t n = raw.size();
    return n >= 3 && raw[n - 1] == '\n' && raw[n - 2] == '\r' && raw[n - 3] != '\r';
}

// Data of this size or less is parsed without measuring its header block first.
constexpr std::size_t kReserveFrom = 65536;
}  // namespace

bool CMessage::ParseMail(const std::uint8_t* data, std::size_t size, std::size_t& bodyStart) {
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t pos = 0;
    // One line with its line end; false at the end of the data.
    auto readLine = [&](std::string_view& line) {
        if (pos >= size) return false;
        const void* nl = std::memchr(text + pos, '\n', size - pos);
        std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text) + 1 : size;
        line = std::string_view(text + pos, end - pos);
        pos = end;
        return true;
    };
    // A large block's lines get room at once: read line by line, the text that keeps them
    // would be copied each time it grows.
    if (size > kReserveFrom) {
        CHeaderBlockMeter meter(size);
        meter.Put(text, size);
        std::size_t block = meter.GetSize();
        m_lstHeaders.Reserve(block, static_cast<std::size_t>(std::count(text, text + block, '\n')));
    }
    bool accepted = false;
    std::string_view raw;
    while (readLine(raw)) {
        if (KVL::TrimmedWhite(raw).empty()) break;  // the empty line is consumed
        // The field's lines: this one and the continuation lines (those that begin with a
        // blank) after it, joined with CR LF without their own line ends. Where each of
        // them ends in one CR LF that is the text as it lies, and it is parsed from there.
        const char* start = raw.data();
        bool asItLies = true;
        while (pos < size && (text[pos] == '\t' || text[pos] == ' ')) {
            if (!EndsInOneCrLf(raw)) asItLies = false;
            readLine(raw);
        }
        std::string joined;
        std::string_view field(start, static_cast<std::size_t>(raw.data() - start) + WithoutLineEnd(raw).size());
        if (!asItLies) {
            std::string_view lines(start, static_cast<std::size_t>(raw.data() + raw.size() - start));
            for (std::size_t at = 0; at < lines.size();) {
                std::size_t end = lines.find('\n', at);
                end = end == std::string_view::npos ? lines.size() : end + 1;
                if (at > 0) joined += "\r\n";
                joined.append(WithoutLineEnd(lines.substr(at, end - at)));
                at = end;
            }
            field = joined;
        }
        if (ParseHeaderText(field) != 0) accepted = true;
    }
    m_lstHeaders.ReleaseUnused();
    OnHeaderBlockRead();
    // Without a single header line the whole file is the body.
    bodyStart = accepted ? pos : 0;
    return true;
}

bool CMessage::ReadFromMemory(const void* data, std::size_t size, bool headersOnly) {
    try {
        std::size_t bodyStart = 0;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        ParseMail(bytes, size, bodyStart);
        if (headersOnly) return true;
        m_body.RemoveAll();
        AssignBytes(m_body, bytes + bodyStart, size - bodyStart);
        return NormalizeLineEnds();
    } catch (const KVL::COutOfMemoryException&) {
        m_body.RemoveAll();
        KVL::GetLogger().Error("insufficient memory in %s:%d", kFile, 233);
        return false;
    }
}

namespace {

// The header lines as the list form holds them.
class CListLines : public IHeaderLineSink {
public:
    explicit CListLines(KVL::CStringList& lines) : m_lines(lines) {}
    void Line(std::string_view head, std::string_view rest) override {
        KVL::CString line;
        line.Reserve(static_cast<unsigned>(head.size() + rest.size()));
        line.Append(head.data(), static_cast<unsigned>(head.size()));
        line.Append(rest.data(), static_cast<unsigned>(rest.size()));
        m_lines.AddTail(std::move(line));
    }

private:
    KVL::CStringList& m_lines;
};

// The header lines as a block of text: each line and its CR LF, a line of usual length
// in one piece (a reader of whole lines, such as the folder of long lines, takes it as it
// stands), a longer one in pieces, with no copy.
class CBlockLines : public IHeaderLineSink {
public:
    explicit CBlockLines(IByteSink& out) : m_out(out) {}
    void Line(std::string_view head, std::string_view rest) override {
        if (head.size() + rest.size() + 2 <= sizeof m_line) {
            std::size_t size = head.copy(m_line, head.size());
            size += rest.copy(m_line + size, rest.size());
            m_line[size++] = '\r';
            m_line[size++] = '\n';
            m_out.Put(m_line, size);
            return;
        }
        m_out.Put(head.data(), head.size());
        m_out.Put(rest.data(), rest.size());
        m_out.Put("\r\n", 2);
    }

private:
    IByteSink& m_out;
    char m_line[1024];
};

// Appends to a string that has room for it.
class CAppendSink : public IByteSink {
public:
    explicit CAppendSink(KVL::CString& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override { m_out.Append(data, static_cast<unsigned>(size)); }

private:
    KVL::CString& m_out;
};

}  // namespace

void CMessage::WriteHeaders(KVL::CStringList& lines, int mode) const {
    CListLines list(lines);
    EmitHeaders(list, mode);
}

void CMessage::WriteHeaderBlock(IByteSink& out, int mode) const {
    CBlockLines lines(out);
    EmitHeaders(lines, mode);
    out.Put("\r\n", 2);
}

void CMessage::GetHeaders(KVL::CString& out, int mode) const {
    // Measured first, so that the text is made in one block of its size.
    CCountingSink count;
    WriteHeaderBlock(count, mode);
    out.Reserve(out.GetLength() + static_cast<unsigned>(count.GetCount()));
    CAppendSink sink(out);
    WriteHeaderBlock(sink, mode);
}

// ---- CMail ----------------------------------------------------------------------------

CMail::CMail() : m_bRecipientsSet(0) {}

CMail::CMail(const CMail& other)
    : CMessage(other),
      m_lstReceived(other.m_lstReceived),
      m_strEnvelopeFrom(other.m_strEnvelopeFrom),
      m_lstRecipients(other.m_lstRecipients),
      m_bRecipientsSet(other.m_bRecipientsSet),
      m_strTo(other.m_strTo),
      m_strCc(other.m_strCc),
      m_strBcc(other.m_strBcc),
      m_strReturnPath(other.m_strReturnPath),
      m_strReplyTo(other.m_strReplyTo),
      m_strReturnReceiptTo(other.m_strReturnReceiptTo),
      m_strDispositionNotificationTo(other.m_strDispositionNotificationTo),
      m_strInReplyTo(other.m_strInReplyTo),
      m_strPrecedence(other.m_strPrecedence),
      m_strAuthenticatedAs(other.m_strAuthenticatedAs),
      m_strResentFor(other.m_strResentFor),
      m_bEnvelopeToRead(other.m_bEnvelopeToRead),
      m_bEnvelopeFromRead(other.m_bEnvelopeFromRead),
      m_bEnvelopeFromGiven(other.m_bEnvelopeFromGiven),
      m_bEnvelopeBroken(other.m_bEnvelopeBroken),
      m_bStandInBroken(other.m_bStandInBroken),
      m_keptReturnReceiptTo(other.m_keptReturnReceiptTo),
      m_keptDispositionNotificationTo(other.m_keptDispositionNotificationTo),
      m_keptEnvelopeFrom(other.m_keptEnvelopeFrom) {}

CMail::~CMail() = default;

namespace {

// A control byte other than the folding white space of a header value.
bool HoldsControlByte(const KVL::CString& value) {
    for (unsigned i = 0; i < value.GetLength(); ++i) {
        unsigned char c = static_cast<unsigned char>(value.GetBuffer()[i]);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

int CMail::ParseHeaderField(KVL::CString name, KVL::CString value) {
    auto is = [&](const char* n) { return name.CompareNoCase(n) == 0; };
    // The name as the comparisons above take it: up to a NUL byte.
    EEnvelopeField envelope = EnvelopeFieldOf(name.GetBuffer());
    if (HoldsControlByte(value)) {
        if (envelope == EEnvelopeField::EnvelopeTo || envelope == EEnvelopeField::EnvelopeFrom)
            m_bEnvelopeBroken = true;
        // The fields that stand in for a missing X-Envelope-To count only while they do.
        else if (envelope == EEnvelopeField::StandInTo || envelope == EEnvelopeField::DeliveredTo)
            m_bStandInBroken = true;
    }
    // A sender field naming several addresses gives no From address.
    bool fromUnset = m_strFromAddress.IsEmpty();
    bool oneOrNone = true;  // set by SenderFieldAddress
    auto keepFromUnset = [&] {
        if (fromUnset && !oneOrNone) m_strFromAddress.Empty();
    };
    if (envelope == EEnvelopeField::EnvelopeFrom) {
        SetSender(SenderFieldAddress(value, oneOrNone));
        keepFromUnset();
        m_keptEnvelopeFrom.Keep(value, m_strEnvelopeFrom);
        m_bEnvelopeFromRead = true;
        m_bEnvelopeFromGiven = true;
    } else if (m_bEnvelopeFromGiven && m_strEnvelopeFrom.IsEmpty() && IsEnvelopeSenderKind(envelope)) {
        // An empty envelope sender is a bounce's: no field of the mail's own text below it
        // makes it one to be answered, bounced or sent on from.
        m_bEnvelopeFromRead = true;
    } else if (envelope == EEnvelopeField::Sender) {
        if (m_strEnvelopeFrom.IsEmpty()) {
            SetSender(SenderFieldAddress(value, oneOrNone));
            keepFromUnset();
            m_keptEnvelopeFrom.Keep(value, m_strEnvelopeFrom);
        }
        m_bEnvelopeFromRead = true;
    } else if (envelope == EEnvelopeField::EnvelopeTo) {
        // The first replaces what the fallback fields below gave; a further one adds its
        // recipients, so that none of them is dropped: those already named are taken out
        // once the header block is read (OnHeaderBlockRead), in one pass.
        if (m_bEnvelopeToRead) {
            if (m_nRecipientsAsRead < 0) m_nRecipientsAsRead = m_lstRecipients.GetCount();
            AddEnvelopeAddresses(value, m_lstRecipients);
        } else {
            m_lstRecipients.RemoveAll();
            AddEnvelopeAddresses(value, m_lstRecipients);
            SetRecipientsDone();
        }
        m_bEnvelopeToRead = true;
    } else if (envelope == EEnvelopeField::StandInTo) {
        if (m_lstRecipients.IsEmpty()) {
            AddEnvelopeAddresses(value, m_lstRecipients);
            SetRecipientsDone();
        }
    } else if (envelope == EEnvelopeField::DeliveredTo) {
        if (m_lstRecipients.IsEmpty()) SetRecipients(DeliveredToAddress(std::string_view(value.GetBuffer(), value.GetLength())));
    } else if (envelope == EEnvelopeField::ReturnPath) {
        bool givesSender = m_strEnvelopeFrom.IsEmpty();
        SetReturnPath(SenderFieldAddress(value, oneOrNone));
        keepFromUnset();
        if (givesSender) m_keptEnvelopeFrom.Keep(value, m_strEnvelopeFrom);
        m_bEnvelopeFromRead = true;
    } else if (is("Received")) {
        m_lstReceived.AddTail(std::move(value));
    } else if (is("To")) {
        m_strTo = std::move(value);
    } else if (is("Cc")) {
        m_strCc = std::move(value);
    } else if (is("Bcc")) {
        m_strBcc = std::move(value);
    } else if (is("Return-Receipt-To")) {
        m_strReturnReceiptTo = Normalized(value);
        m_keptReturnReceiptTo.Keep(value, m_strReturnReceiptTo);
    } else if (is("Disposition-Notification-To")) {
        m_strDispositionNotificationTo = Normalized(value);
        m_keptDispositionNotificationTo.Keep(value, m_strDispositionNotificationTo);
    } else if (is("In-Reply-To")) {
        m_strInReplyTo = std::move(value);
    } else if (is("Reply-To")) {
        m_strReplyTo = std::move(value);
    } else if (is("Precedence")) {
        m_strPrecedence = Token(value);
    } else if (is("X-Authenticated-As")) {
        m_strAuthenticatedAs = Token(value);
    } else if (is("X-Resent-For")) {
        m_strResentFor = Token(value);
    } else {
        CMessage::ParseHeaderField(std::move(name), std::move(value));
    }
    return 1;
}

void CMail::SetSender(const char* address) {
    m_strEnvelopeFrom = address ? address : "";
    m_keptEnvelopeFrom = CKeptHeader();
    m_strReturnPath = m_strEnvelopeFrom;
    if (!HasFromAsRead()) m_strFromAddress = m_strEnvelopeFrom;
}

void CMail::SetReturnPath(const char* address) {
    m_strReturnPath = address ? address : "";
    if (m_strEnvelopeFrom.IsEmpty()) {
        m_strEnvelopeFrom = m_strReturnPath;
        m_keptEnvelopeFrom = CKeptHeader();
    }
    if (!HasFromAsRead()) m_strFromAddress = m_strReturnPath;
}

bool CMail::HasFromAsRead() const {
    // A From field read that names no single address keeps it so: no sender field fills it.
    return !m_strFromAddress.IsEmpty() || m_keptFrom.Holds(m_strFromAddress, m_strFromName);
}

SenderForm CMail::GetAnswerAddress(KVL::CString& address) const {
    const KVL::CString& value =
        m_keptEnvelopeFrom.Holds(m_strEnvelopeFrom) ? m_keptEnvelopeFrom.strValue : m_strEnvelopeFrom;
    return ReadSenderAddress(std::string_view(value.GetBuffer(), value.GetLength()), address);
}

KVL::CString CMail::GetSenderAsRead() const {
    return m_keptEnvelopeFrom.Holds(m_strEnvelopeFrom) ? m_keptEnvelopeFrom.strValue : m_strEnvelopeFrom;
}

void CMail::SetRecipients(const char* text) {
    m_lstRecipients.RemoveAll();
    AddSplitRecipients(text != nullptr ? text : "", m_lstRecipients);
    SetRecipientsDone();
}

void CMail::SetRecipients(const CHeaderLines& recipients) {
    m_lstRecipients = recipients;
    SetRecipientsDone();
}

void CMail::SetRecipientsDone() {
    if (m_strTo.IsEmpty() && !m_lstRecipients.IsEmpty()) m_strTo = "<" + m_lstRecipients.GetHead() + ">";
    m_bRecipientsSet = 1;
}

void CMail::OnHeaderBlockRead() {
    if (m_nRecipientsAsRead < 0) return;
    // The recipients of further X-Envelope-To fields that an earlier field named already.
    std::unordered_set<std::string_view> named;
    CHeaderLines kept;
    int index = 0;
    for (CHeaderLines::CIterator it(m_lstRecipients); it.HasNext(); it.Advance(), ++index) {
        std::string_view recipient = it.Current();
        if (named.insert(recipient).second || index < m_nRecipientsAsRead) kept.AddTail(recipient);
    }
    m_lstRecipients = std::move(kept);
    m_nRecipientsAsRead = -1;
}

namespace {

// A hop address as a Received line writes it: "IPv6:" and an address, or a dotted IPv4.
bool IsHopAddress(std::string_view text) {
    if (text.size() > 4 && text.substr(0, 5) == "IPv6:") return true;
    in_addr address{};
    return !text.empty() && KVL::CIPv4Address::Parse(std::string(text).c_str(), address, false) &&
           text.find_first_not_of("0123456789.") == std::string_view::npos && std::count(text.begin(), text.end(), '.') == 3;
}

}  // namespace

void CMail::GetHopAddresses(KVL::CStringList& hops) const {
    hops.RemoveAll();
    CHeaderLines::CIterator it(m_lstReceived);
    for (; it.HasNext(); it.Advance()) {
        std::string_view line = it.Current();
        std::size_t open = line.find('[');
        if (open != std::string_view::npos) {
            std::size_t close = line.find(']', open + 1);
            std::string_view candidate =
                line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
            if (IsHopAddress(candidate)) {
                hops.AddTail(ToString(candidate));
                continue;
            }
        }
        for (std::string_view rest = line; !rest.empty();) {
            std::size_t paren = rest.find('(');
            if (paren == std::string_view::npos) break;
            rest = rest.substr(paren + 1);
            std::size_t close = rest.find(')');
            std::string_view candidate = rest.substr(0, close);
            if (IsHopAddress(candidate)) {
                hops.AddTail(ToString(candidate));
                break;
            }
            if (close == std::string_view::npos) break;
            rest = rest.substr(close + 1);
        }
    }
}

void CMail::EmitHeaders(IHeaderLineSink& lines, int mode) const {
    if (mode == modeEnvelope) {
        if (!m_lstRecipients.IsEmpty()) {
            // A sender field that is not one address goes on as it was read: a program that
            // answers this copy must see the list, not the first address the reader took.
            KVL::CString unused;
            if (m_keptEnvelopeFrom.Holds(m_strEnvelopeFrom) && GetAnswerAddress(unused) == SenderForm::notOne)
                AddLine(lines, "X-Envelope-From: ", m_keptEnvelopeFrom.strValue);
            else
                lines.Line("X-Envelope-From: ", SingleLine(m_strEnvelopeFrom));
            // Every recipient: a file handed on with several must not lose any of them.
            std::string to;
            bool first = true;
            for (CHeaderLines::CIterator it(m_lstRecipients); it.HasNext(); it.Advance(), first = false)
                to += (first ? "" : ", ") + SingleLine(std::string(it.Current()).c_str());
            lines.Line("X-Envelope-To: ", to);
        }
    } else if (mode == modeReturnPath) {
        // A sender field naming several addresses as read is answered by nobody: "<>",
        // never the first of them.
        KVL::CString unused;
        bool notOne = m_strReturnPath == m_strEnvelopeFrom && m_keptEnvelopeFrom.Holds(m_strEnvelopeFrom) &&
                      GetAnswerAddress(unused) == SenderForm::notOne;
        lines.Line("Return-Path: <" + (notOne ? std::string() : SingleLine(m_strReturnPath)) + ">", {});
    }
    auto Prefix = [&](const char* name) { return GetFieldSpellings().Prefix(name); };
    {
        for (CHeaderLines::CIterator it(m_lstReceived); it.HasNext(); it.Advance())
            AddLine(lines, "Received: ", it.Current());
    }
    // Values the suite did not change keep every byte as read; the others are rebuilt.
    if (m_keptMessageID.Holds(m_strMessageID)) AddLine(lines, Prefix("Message-ID"), m_keptMessageID.strValue);
    else AddAddressLine(lines, Prefix("Message-ID"), m_strMessageID);
    if (m_keptFrom.Holds(m_strFromAddress, m_strFromName)) {
        AddLine(lines, Prefix("From"), m_keptFrom.strValue);
    } else if (!m_strFromName.IsEmpty()) {
        lines.Line(Folded(Prefix("From")) + "\"" + SingleLine(m_strFromName) + "\" <" + SingleLine(m_strFromAddress) + ">",
                   {});
    } else {
        AddAddressLine(lines, Prefix("From"), m_strFromAddress);
    }
    AddLine(lines, Prefix("Organization"), m_strOrganization);
    AddLine(lines, Prefix("To"), m_strTo);
    AddLine(lines, Prefix("Cc"), m_strCc);
    AddLine(lines, Prefix("Bcc"), m_strBcc);
    AddLine(lines, Prefix("Subject"), m_strSubject);
    AddLine(lines, Prefix("Date"), m_strDate);
    if (m_keptReturnReceiptTo.Holds(m_strReturnReceiptTo))
        AddLine(lines, Prefix("Return-Receipt-To"), m_keptReturnReceiptTo.strValue);
    else AddAddressLine(lines, Prefix("Return-Receipt-To"), m_strReturnReceiptTo);
    if (m_keptDispositionNotificationTo.Holds(m_strDispositionNotificationTo))
        AddLine(lines, Prefix("Disposition-Notification-To"), m_keptDispositionNotificationTo.strValue);
    else AddAddressLine(lines, Prefix("Disposition-Notification-To"), m_strDispositionNotificationTo);
    AddLine(lines, Prefix("MIME-Version"), m_strMimeVersion);
    AddLine(lines, Prefix("Content-Type"), m_strContentType);
    AddLine(lines, Prefix("Content-Transfer-Encoding"), m_strContentTransferEncoding);
    AddLine(lines, Prefix("Content-Language"), m_strContentLanguage);
    AddLine(lines, Prefix("Content-Disposition"), m_strContentDisposition);
    AddLine(lines, Prefix("Content-Description"), m_strContentDescription);
    {
        CHeaderLines::CIterator it(m_lstHeaders);
        while (it.HasNext()) {
            std::string_view text = it.Current();
            while (!text.empty() && KVL::IsWhiteSpace(text.front())) text.remove_prefix(1);  // no fold of the line before
            // Written as read, the blanks after the colon and an empty value too; from where
            // it lies unless its folding needs mending.
            if (IsFolded(text)) {
                if (!KVL::TrimmedWhite(text).empty()) lines.Line(text, {});
            } else {
                std::string line = Folded(text);
                if (!KVL::TrimmedWhite(line).empty()) lines.Line(line, {});
            }
            it.Advance();
        }
    }
    AddLine(lines, Prefix("References"), m_strReferences);
    AddLine(lines, Prefix("In-Reply-To"), m_strInReplyTo);
    AddLine(lines, Prefix("Reply-To"), m_strReplyTo);
    AddLine(lines, Prefix("Precedence"), m_strPrecedence);
    AddLine(lines, Prefix("X-Authenticated-As"), m_strAuthenticatedAs);
    AddLine(lines, Prefix("X-Resent-For"), m_strResentFor);
}

// ---- helpers --------------------------------------------------------------------------

KVL::CString UnfoldHeaderText(const char* text) {
    std::string out;
    if (text == nullptr) return KVL::CString();
    for (const char* p = text; *p; ++p) {
        if (*p == '\r' || *p == '\n') continue;
        if (*p == '\t' && p > text && (p[-1] == '\r' || p[-1] == '\n')) continue;
        out += *p;
    }
    return ToString(out);
}

bool IsPassingReadError(int err) {
    return KVL::IsPassingShortage(err) || err == EIO || err == EAGAIN || err == EINTR || err == ENOSPC ||
           err == EDQUOT || err == ESTALE;
}

bool IsPassingLoadError(int err) { return IsPassingReadError(err) || err == ETIMEDOUT || err == EDEADLK; }

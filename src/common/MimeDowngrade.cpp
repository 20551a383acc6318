// Quoted-printable for the 8-bit parts of a mail, at the byte level: everything but the
// changed part bodies and their Content-Transfer-Encoding fields is sent as it was.
#include "common/MimeDowngrade.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/BodyFile.h"

#include "common/Encoding.h"
#include "common/LongLineBreaker.h"
#include "common/MimeDelimiter.h"
#include "common/MimeHeaderEnd.h"
#include "common/TextPart.h"

namespace {

constexpr std::string_view kQuotedPrintable = "quoted-printable";

// The fields of a part's header block (its lines as CMimeHeaderEnd found them) read into
// part. A part of a multipart/digest with no Content-Type field is a message/rfc822, as
// MIME readers take it (RFC 2046 5.1.5); one whose field names no type (empty, say) is text.
bool ParseHeaderBlock(std::string header, bool inDigest, CMessagePart& part) {
    if (!header.empty() && header.back() != '\n') header += "\r\n";
    header += "\r\n";
    if (!part.Parse(reinterpret_cast<const std::uint8_t*>(header.data()), header.size())) return false;
    if (inDigest && !part.HasContentTypeField()) part.m_strContentType = "message/rfc822";
    return true;
}

bool IsDigest(const CMessagePart& part) { return GetMediaType(part) == "multipart/digest"; }

bool IsEncoded(const KVL::CString& encoding) {
    return encoding.CompareNoCase("base64") == 0 || encoding.CompareNoCase(kQuotedPrintable.data()) == 0;
}

bool IsMessage(const CMessagePart& part) {
    return part.m_strContentType.GetLength() >= 8 && strncasecmp(part.m_strContentType, "message/", 8) == 0;
}

// A multipart is never encoded as one body: its parts are, where they can be found.
bool IsMultipart(const CMessagePart& part) { return GetMediaType(part).rfind("multipart/", 0) == 0; }

CLongLineBreaker::EMode BreakMode(const KVL::CString& encoding) {
    return encoding.CompareNoCase("base64") == 0 ? CLongLineBreaker::EMode::base64
                                                 : CLongLineBreaker::EMode::quotedPrintable;
}

// Appends text to out with its long lines broken as mode breaks them; true when it held any.
bool AppendBroken(std::string_view text, CLongLineBreaker::EMode mode, std::string& out) {
    CTextScan scan;
    scan.Put(text.data(), text.size());
    if (!scan.HasLongLine()) {
        out += text;
        return false;
    }
    CStringSink sink(out);
    CLongLineBreaker breaker(sink, mode);
    breaker.Put(text.data(), text.size());
    breaker.Finish();
    return true;
}

bool EncodeEntity(std::string& entity, unsigned depth, bool inDigest, bool eightBitTaken);

// Whether text holds what the encoding is for: a line too long, or 8-bit text where it is
// not taken.
bool NeedsEncoding(const CTextScan& scan, bool eightBitTaken) {
    return scan.HasLongLine() || (!eightBitTaken && scan.HasEightBit());
}

// Encodes the body of part (its type read from part) in place. leafChanged: the body
// itself was encoded, so the part's own header must say quoted-printable.
bool EncodeBody(const CMessagePart& part, std::string& body, bool& leafChanged, bool eightBitTaken) {
    leafChanged = false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
    CTextScan scan;
    scan.Put(body.data(), body.size());
    if (!NeedsEncoding(scan, eightBitTaken)) return false;
    if (IsMultipart(part)) {
        // The ranges are found in part's own copy of the body: only where it is this one.
        // A multipart whose parts cannot be found goes as written, or not at all.
        if (part.m_strBoundary.IsEmpty() || part.GetDepth() >= kMaxMimeDepth || ByteCount(part.m_body) != body.size() ||
            std::memcmp(part.m_body.GetData(), body.data(), body.size()) != 0)
            return false;
        std::string out;
        std::size_t copied = 0;
        bool changed = false;
        std::string_view text(body);
        auto outside = [&](std::size_t to) {
            changed = AppendBroken(text.substr(copied, to - copied), CLongLineBreaker::EMode::outsideParts, out) || changed;
        };
        bool digest = IsDigest(part);
        unsigned parts = part.ForEachPartRange([&](std::size_t offset, std::size_t length) {
            std::string child = body.substr(offset, length);
            changed = EncodeEntity(child, part.GetDepth() + 1, digest, eightBitTaken) || changed;
            outside(offset);
            out += child;
            copied = offset + length;
            return true;
        });
        if (parts == 0) return false;
        outside(body.size());
        if (!changed) return false;
        body.swap(out);
        return true;
    }
    if (IsMessage(part)) return part.GetDepth() < kMaxMimeDepth && EncodeEntity(body, part.GetDepth() + 1, false, eightBitTaken);
    if (IsEncoded(part.m_strContentTransferEncoding)) {
        // Long lines of an encoded body are broken where its decoder skips the break.
        if (!scan.HasLongLine()) return false;
        std::string out;
        AppendBroken(body, BreakMode(part.m_strContentTransferEncoding), out);
        body.swap(out);
        return true;
    }
    body = QuotedPrintableEncode(data, body.size());
    leafChanged = true;
    return true;
}

// The header block with every Content-Transfer-Encoding field (and its folded lines)
// replaced by one naming encoding.
std::string ReplaceEncodingField(std::string_view header, std::string_view encoding) {
    static const char kName[] = "Content-Transfer-Encoding:";
    std::string out;
    bool skipping = false;
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find("\r\n", pos);
        end = end == std::string_view::npos ? header.size() : end + 2;
        std::string_view line = header.substr(pos, end - pos);
        bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!folded) skipping = line.size() >= sizeof kName - 1 && strncasecmp(line.data(), kName, sizeof kName - 1) == 0;
        if (!skipping) out += line;
        pos = end;
    }
    out += "Content-Transfer-Encoding: ";
    out += encoding;
    out += "\r\n";
    return out;
}

// Whether a body that changed is now 7bit where it was labelled 8bit: only where no 8-bit
// text is left in it, which is so where the server takes none.
bool IsNow7Bit(const KVL::CString& encoding, bool bodyChanged, bool eightBitTaken) {
    return bodyChanged && !eightBitTaken && encoding.CompareNoCase("8bit") == 0;
}

// The header block of a part as it goes out: naming the encoding of a body that changed,
// with every line over kMaxTextLineLength bytes folded, as a mail's own header is. False
// when neither changes it.
bool OutgoingPartHeader(const CMessagePart& part, bool bodyChanged, bool leafChanged, bool eightBitTaken,
                        std::string& header) {
    CTextScan scan;
    scan.Put(header.data(), header.size());
    if (!bodyChanged && !scan.HasLongLine()) return false;
    // The last field ends its line before the empty line is written after it.
    if (!header.empty() && header.back() != '\n') header += "\r\n";
    if (leafChanged) header = ReplaceEncodingField(header, kQuotedPrintable);
    else if (IsNow7Bit(part.m_strContentTransferEncoding, bodyChanged, eightBitTaken))
        header = ReplaceEncodingField(header, "7bit");
    if (scan.HasLongLine()) {
        std::string folded;
        CStringSink sink(folded);
        CHeaderFolder folder(sink);
        folder.Put(header.data(), header.size());
        folder.Finish();
        header.swap(folded);
    }
    return true;
}

// entity: a part as it stands between its delimiters (header block, empty line, body). It
// goes out with its empty line, also where it had none (its first line text, say).
// inDigest: it is a part of a multipart/digest.
bool EncodeEntity(std::string& entity, unsigned depth, bool inDigest, bool eightBitTaken) {
    CMimeHeaderEnd end;
    end.Put(entity.data(), entity.size());
    end.Finish();
    std::string header = entity.substr(0, static_cast<std::size_t>(end.GetHeaderLength()));
    CMessagePart part;
    if (!ParseHeaderBlock(header, inDigest, part)) return false;
    part.SetDepth(depth);
    std::string body = entity.substr(static_cast<std::size_t>(end.GetBodyStart()));
    // Its parts are walked in its own copy of the body.
    AssignBytes(part.m_body, body.data(), body.size());
    bool leafChanged = false;
    bool bodyChanged = EncodeBody(part, body, leafChanged, eightBitTaken);
    if (!OutgoingPartHeader(part, bodyChanged, leafChanged, eightBitTaken, header)) return false;
    entity = header + "\r\n" + body;
    return true;
}

}  // namespace

bool HasEightBitBytes(const std::uint8_t* data, std::size_t size) {
    // Eight bytes at a time: any high bit of the word is one of a byte.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if (word & kHighBits) return true;
    }
    for (; i < size; ++i)
        if (data[i] & 0x80) return true;
    return false;
}

void CTextScan::Put(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    m_bEightBit = m_bEightBit || HasEightBitBytes(bytes, size);
    // From LF to LF, found by memchr: a body is scanned at memory speed.
    for (std::size_t at = 0; at < size && !m_bLongLine;) {
        const void* found = std::memchr(data + at, '\n', size - at);
        std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
        if (end > at) m_bCR = data[end - 1] == '\r';
        m_nRun += end - at;
        if (found == nullptr) break;
        m_bLongLine = m_nRun - (m_bCR ? 1 : 0) > kMaxTextLineLength;
        m_nRun = 0;
        m_bCR = false;
        at = end + 1;
    }
}

bool CTextScan::HasLongLine() const { return m_bLongLine || m_nRun > kMaxTextLineLength + (m_bCR ? 1 : 0); }

SLinePiece NextLinePiece(const char* data, std::size_t at, std::size_t size) {
    const void* lf = std::memchr(data + at, '\n', size - at);
    std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : size;
    std::size_t content = end - at - (lf != nullptr ? 1 : 0);
    if (content > 0 && lf != nullptr && data[end - 2] == '\r') --content;
    return {end, lf != nullptr, lf != nullptr && content <= kMaxTextLineLength};
}

void CHeaderFolder::Put(const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        SLinePiece line = NextLinePiece(data, at, size);
        // A short line whole in this piece, or the rest of one that passes: on at once.
        if (m_bPassing || (m_strLine.empty() && line.shortWhole)) {
            m_out.Put(data + at, line.end - at);
            if (line.ended) m_bPassing = false;
        } else {
            Hold(data + at, line.end - at);
        }
        at = line.end;
    }
}

void CHeaderFolder::Hold(const char* data, std::size_t size) {
    // A line comes in pieces (a field's name, its value, its line end): gathered, and
    // handed on whole. Only the bytes that may bring it over the limit, and those of a
    // line already over it, are taken one by one.
    while (size > 0 && !m_bPassing) {
        if (!m_bWaiting) {
            std::size_t room = m_strLine.size() < kMaxTextLineLength ? kMaxTextLineLength - m_strLine.size() : 0;
            std::size_t bulk = std::min(size - (data[size - 1] == '\n' ? 1 : 0), room);
            m_strLine.append(data, bulk);
            data += bulk;
            size -= bulk;
            if (size == 0) break;
        }
        Take(*data++);
        --size;
    }
    if (m_bPassing && size > 0) {
        m_out.Put(data, size);
        if (data[size - 1] == '\n') m_bPassing = false;
    }
}

void CHeaderFolder::Take(char c) {
    m_strLine += c;
    if (c == '\n') {
        // Blanks alone after the last place to fold: no fold leaves a line of text.
        if (m_bWaiting) m_bFolded = false;
        m_bWaiting = false;
        m_out.Put(m_strLine.data(), m_strLine.size());
        m_strLine.clear();
        return;
    }
    if (m_bWaiting) {
        if (c != ' ' && c != '\t' && c != '\r') Fold();
        return;
    }
    // A CR last may still be the line end's.
    std::size_t length = m_strLine.size() - (c == '\r' ? 1 : 0);
    if (length > kMaxTextLineLength) Fold();
}

void CHeaderFolder::Fold() {
    // The last blank within the limit with text before it on this line, past the name, and
    // text after it: a line of blanks alone would read as the end of the header block.
    std::size_t fold = std::string::npos, candidate = std::string::npos;
    bool text = false;
    // A continuation line (and the rest of a folded one) begins with its blank.
    bool open = m_strLine[0] == ' ' || m_strLine[0] == '\t';
    for (std::size_t i = 0; i < m_strLine.size(); ++i) {
        char c = m_strLine[i];
        bool blank = c == ' ' || c == '\t';
        if (blank && text && open && i <= kMaxTextLineLength) candidate = i;
        if (!blank && c != '\r') {
            text = true;
            fold = candidate;
        }
        if (c == ':') open = true;
    }
    m_bWaiting = false;
    if (fold == std::string::npos && candidate != std::string::npos) {
        // Only blanks so far after the last place to fold: held until text follows them.
        m_bWaiting = true;
        return;
    }
    if (fold == std::string::npos) {
        // Nothing to fold at: the line goes as it stands.
        m_bFolded = false;
        m_bPassing = true;
        m_out.Put(m_strLine.data(), m_strLine.size());
        m_strLine.clear();
        return;
    }
    m_out.Put(m_strLine.data(), fold);
    m_out.Put("\r\n", 2);
    m_strLine.erase(0, fold);
    // What is left may still be too long.
    if (m_strLine.size() > kMaxTextLineLength + (m_strLine.back() == '\r' ? 1 : 0)) Fold();
}

void CHeaderFolder::Finish() {
    if (m_bWaiting) m_bFolded = false;
    m_bWaiting = false;
    if (!m_strLine.empty()) m_out.Put(m_strLine.data(), m_strLine.size());
    m_strLine.clear();
    m_bPassing = false;
}

namespace {
void SetDowngradedHeaders(CMail& mail, bool leafChanged, bool eightBitTaken) {
    if (leafChanged) mail.m_strContentTransferEncoding = kQuotedPrintable.data();
    else if (IsNow7Bit(mail.m_strContentTransferEncoding, true, eightBitTaken)) mail.m_strContentTransferEncoding = "7bit";
    // An encoding is read only under a MIME-Version field.
    if (mail.m_strMimeVersion.IsEmpty()) mail.m_strMimeVersion = "1.0";
}
}  // namespace

bool HasEightBitBody(const CMessagePart& part) {
    class CEightBitCheck : public IByteSink {
    public:
        void Put(const char* data, std::size_t size) override {
            m_bFound = m_bFound || HasEightBitBytes(reinterpret_cast<const std::uint8_t*>(data), size);
        }
        bool m_bFound = false;
    } check;
    part.WriteBody(check);
    return check.m_bFound;
}

namespace {

// The downgrade of a body left in its file, made as it is written: the same walk as
// EncodeBody and EncodeEntity, over byte ranges of the file instead of strings, so only
// header blocks of parts come into memory. A dry run (out null) tells whether an entity
// changes, which its header must say before its body is written.
class CStreamedDowngrade : public IBodyRewrite {
public:
    CStreamedDowngrade(const CMessagePart& top, std::uint64_t length, bool eightBitTaken)
        : m_top(top), m_nLength(length), m_bEightBitTaken(eightBitTaken) {}

    // Whether the whole body changes; leafChanged as for EncodeBody.
    bool Plan(const CBodyFile& file, bool& leafChanged) const {
        return EncodeRange(file, m_top, 0, m_nLength, leafChanged, nullptr);
    }
    void Write(const CBodyFile& file, IByteSink& out) const override {
        bool leafChanged = false;
        if (!EncodeRange(file, m_top, 0, m_nLength, leafChanged, &out)) Copy(file, 0, m_nLength, out);
    }

private:
    static void Copy(const CBodyFile& file, std::uint64_t offset, std::uint64_t length, IByteSink& out) {
        file.Read(offset, length, [&](const char* data, std::size_t size) {
            out.Put(data, size);
            return true;
        });
    }
    // What the range holds, read up to its first long line.
    static CTextScan Scan(const CBodyFile& file, std::uint64_t offset, std::uint64_t length) {
        CTextScan scan;
        file.Read(offset, length, [&](const char* data, std::size_t size) {
            scan.Put(data, size);
            return !scan.HasLongLine();
        });
        return scan;
    }
    // Copies the range with its long lines broken as mode breaks them.
    static void CopyBroken(const CBodyFile& file, std::uint64_t offset, std::uint64_t length,
                           CLongLineBreaker::EMode mode, IByteSink& out) {
        CLongLineBreaker breaker(out, mode);
        Copy(file, offset, length, breaker);
        breaker.Finish();
    }
    static std::string ReadText(const CBodyFile& file, std::uint64_t offset, std::uint64_t length) {
        std::string text;
        CStringSink sink(text);
        Copy(file, offset, length, sink);
        return text;
    }
    // A sub-range is read as its part's own body only where it has CR LF line ends: the
    // whole body has, so only a LF first or a CR last can break them.
    static bool HasNormalEnds(const CBodyFile& file, std::uint64_t offset, std::uint64_t length) {
        if (length == 0) return true;
        std::string first = ReadText(file, offset, 1), last = ReadText(file, offset + length - 1, 1);
        return first != "\n" && last != "\r";
    }

    // EncodeBody over [offset, offset + length) of the file.
    bool EncodeRange(const CBodyFile& file, const CMessagePart& part, std::uint64_t offset, std::uint64_t length,
                     bool& leafChanged, IByteSink* out) const {
        leafChanged = false;
        CTextScan scan = Scan(file, offset, length);
        if (!::NeedsEncoding(scan, m_bEightBitTaken)) return false;
        if (IsMultipart(part)) {
            if (part.m_strBoundary.IsEmpty() || part.GetDepth() >= kMaxMimeDepth || !HasNormalEnds(file, offset, length))
                return false;
            // The parts as every walker of parts finds them.
            std::uint64_t end = offset + length;
            std::vector<SMimeRange> children;  // offsets only: at most kMaxMimeParts
            WalkMultipart(CMimeFileBytes(file), offset, end, part.Delimiter(), kMaxMimeParts,
                          [&](const SMimeRange& child) {
                              children.push_back(child);
                              return true;
                          });
            if (children.empty()) return false;
            bool changed = false, digest = IsDigest(part);
            std::uint64_t copied = offset;
            for (const SMimeRange& child : children) {
                changed = EncodeEntityRange(file, child.offset, child.length, part.GetDepth() + 1, digest, nullptr) ||
                          Scan(file, copied, child.offset - copied).HasLongLine() || changed;
                copied = child.offset + child.length;
            }
            changed = changed || Scan(file, copied, end - copied).HasLongLine();
            if (!changed || out == nullptr) return changed;
            constexpr auto kOutside = CLongLineBreaker::EMode::outsideParts;
            copied = offset;
            for (const SMimeRange& child : children) {
                CopyBroken(file, copied, child.offset - copied, kOutside, *out);
                if (!EncodeEntityRange(file, child.offset, child.length, part.GetDepth() + 1, digest, out))
                    Copy(file, child.offset, child.length, *out);
                copied = child.offset + child.length;
            }
            CopyBroken(file, copied, end - copied, kOutside, *out);
            return true;
        }
        if (IsMessage(part))
            return part.GetDepth() < kMaxMimeDepth && EncodeEntityRange(file, offset, length, part.GetDepth() + 1, false, out);
        if (IsEncoded(part.m_strContentTransferEncoding)) {
            if (!scan.HasLongLine()) return false;
            if (out != nullptr) CopyBroken(file, offset, length, BreakMode(part.m_strContentTransferEncoding), *out);
            return true;
        }
        leafChanged = true;
        if (out != nullptr) {
            CQuotedPrintableEncoder encoder(*out);
            Copy(file, offset, length, encoder);
            encoder.Finish();
        }
        return true;
    }

    // EncodeEntity over a range: false (nothing written) when the entity stays as it is.
    bool EncodeEntityRange(const CBodyFile& file, std::uint64_t offset, std::uint64_t length, unsigned depth,
                           bool inDigest, IByteSink* out) const {
        std::uint64_t end = offset + length;
        CMimeHeaderEnd headerEnd;
        file.Read(offset, length, [&](const char* data, std::size_t size) {
            headerEnd.Put(data, size);
            return !headerEnd.IsDecided();
        });
        headerEnd.Finish();
        std::string header = ReadText(file, offset, headerEnd.GetHeaderLength());
        CMessagePart part;
        // Parsed for the header fields only, as the whole entity would give them.
        if (!ParseHeaderBlock(header, inDigest, part)) return false;
        part.SetDepth(depth);
        std::uint64_t bodyOffset = offset + headerEnd.GetBodyStart();
        bool leafChanged = false;
        bool bodyChanged = EncodeRange(file, part, bodyOffset, end - bodyOffset, leafChanged, nullptr);
        if (!OutgoingPartHeader(part, bodyChanged, leafChanged, m_bEightBitTaken, header)) return false;
        if (out == nullptr) return true;
        header += "\r\n";
        out->Put(header.data(), header.size());
        if (!bodyChanged || !EncodeRange(file, part, bodyOffset, end - bodyOffset, leafChanged, out))
            Copy(file, bodyOffset, end - bodyOffset, *out);
        return true;
    }

    CMessagePart m_top;  // the header fields of the mail (its body is not read from here)
    std::uint64_t m_nLength;
    bool m_bEightBitTaken;
};

// Whether the body in the file has CR LF line ends only and no NUL byte: then its bytes
// are what reading it into memory gives, and ranges of it can be walked in place.
bool HasNormalBodyFile(const CBodyFile& file) {
    bool normal = true, afterCR = false;
    file.ReadAll([&](const char* data, std::size_t size) {
        if (size == 0) return true;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        // A CR LF split between two pieces: this one must begin with the LF.
        std::size_t from = afterCR ? 1 : 0;
        if ((data[0] == '\n') != afterCR) normal = false;
        // A CR last waits for the next piece.
        afterCR = data[size - 1] == '\r' && (size - 1 >= from);
        std::size_t to = afterCR ? size - 1 : size;
        if (normal && to > from) normal = CMessagePart::HasNormalLineEnds(bytes + from, to - from);
        return normal;
    });
    return normal && !afterCR;
}

}  // namespace

bool EncodeEightBitParts(CMail& mail, bool eightBitTaken) {
    if (mail.IsBodyFileAsRead() && HasNormalBodyFile(*mail.GetBodyFile())) {
        auto rewrite = std::make_shared<CStreamedDowngrade>(mail, mail.GetBodyFile()->GetLength(), eightBitTaken);
        bool leafChanged = false;
        if (!rewrite->Plan(*mail.GetBodyFile(), leafChanged)) return false;
        mail.SetBodyRewrite(rewrite);
        SetDowngradedHeaders(mail, leafChanged, eightBitTaken);
        return true;
    }
    if (!mail.LoadBody()) return false;
    std::string body(reinterpret_cast<const char*>(mail.m_body.GetData()), ByteCount(mail.m_body));
    bool leafChanged = false;
    if (!EncodeBody(mail, body, leafChanged, eightBitTaken)) return false;
    AssignBytes(mail.m_body, body.data(), body.size());
    SetDowngradedHeaders(mail, leafChanged, eightBitTaken);
    return true;
}

STextForm ExamineText(const CMail& mail) {
    CTextScan header, body;
    mail.WriteHeaderBlock(header, CMessage::modeNoEnvelope);
    mail.WriteBody(body);
    return STextForm{header.HasEightBit() || body.HasEightBit(), body.HasLongLine(), header.HasLongLine()};
}

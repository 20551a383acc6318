// MIME entity parsing: header block into fields and lines, body bytes, multipart walking.
#include "common/MessagePart.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>

#include "common/Encoding.h"
#include "common/MimeDelimiter.h"
#include "common/MimeHeaderEnd.h"
#include "common/MimeParameters.h"
#include "common/LocalHost.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

const char kFile[] = "Common/MessagePart";

// A header value as the fields keep it: up to a NUL byte.
KVL::CString UpToNul(KVL::CString value) {
    if (std::strlen(value.GetBuffer()) == value.GetLength()) return value;
    return KVL::CString(value.GetBuffer());
}

}  // namespace

const std::uint8_t* FindInBuffer(const std::uint8_t* haystack, const char* needle, std::ptrdiff_t maxLength) {
    if (needle == nullptr || *needle == 0) return haystack;
    if (haystack == nullptr || maxLength <= 0) return nullptr;
    std::size_t length = static_cast<std::size_t>(maxLength);
    const void* nul = std::memchr(haystack, 0, length);
    if (nul) length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - haystack);
    const void* match = memmem(haystack, length, needle, std::strlen(needle));
    return static_cast<const std::uint8_t*>(match);
}

CMessagePart::CMessagePart() : m_nDepth(0) {}

CMessagePart::CMessagePart(const CMessagePart& other)
    : m_strContentType(other.m_strContentType),
      m_strBoundary(other.m_strBoundary),
      m_strCharset(other.m_strCharset),
      m_strName(other.m_strName),
      m_strFileName(other.m_strFileName),
      m_strContentTransferEncoding(other.m_strContentTransferEncoding),
      m_strContentLanguage(other.m_strContentLanguage),
      m_strContentDisposition(other.m_strContentDisposition),
      m_strContentDescription(other.m_strContentDescription),
      m_lstHeaders(other.m_lstHeaders),
      m_nDepth(other.m_nDepth),
      m_bContentTypeRead(other.m_bContentTypeRead),
      m_spellings(other.m_spellings),
      m_pBodyFile(other.m_pBodyFile),
      m_bBodyFromQP(other.m_bBodyFromQP),
      m_strBodyTail(other.m_strBodyTail),
      m_pRewrite(other.m_pRewrite) {
    AssignBytes(m_body, other.m_body.GetData(), ByteCount(other.m_body));
}

CMessagePart::~CMessagePart() = default;

int CMessagePart::ParseHeaderField(KVL::CString name, KVL::CString value) {
    if (name.CompareNoCase("Content-Type") == 0 && !m_bContentTypeRead) {
        // The first field counts, as with every MIME reader; a later one stays a header
        // line, written after it.
        m_bContentTypeRead = true;
        SetContentType(Token(std::move(value)));
    } else if (name.CompareNoCase("Content-Transfer-Encoding") == 0) {
        m_strContentTransferEncoding = Token(std::move(value));
    } else if (name.CompareNoCase("Content-Language") == 0) {
        m_strContentLanguage = std::move(value);
    } else if (name.CompareNoCase("Content-Disposition") == 0) {
        SetContentDisposition(Token(std::move(value)));
    } else if (name.CompareNoCase("Content-Description") == 0) {
        m_strContentDescription = std::move(value);
    } else {
        // The blanks after the colon stay as read; a field made here gets one. The line is
        // put together where it is kept: a large field is not held once more for it.
        std::string_view pieces[] = {std::string_view(name.GetBuffer(), name.GetLength()), ":",
                                     m_pReadLead != nullptr ? std::string_view(*m_pReadLead) : std::string_view(" "),
                                     std::string_view(value.GetBuffer(), value.GetLength())};
        // As AddHeaderLine keeps a line: up to a NUL byte.
        std::size_t kept = std::size(pieces);
        for (std::size_t i = 0; i < kept; ++i) {
            std::size_t nul = pieces[i].find('\0');
            if (nul == std::string_view::npos) continue;
            pieces[i] = pieces[i].substr(0, nul);
            kept = i + 1;
        }
        for (std::size_t i = kept; i < std::size(pieces); ++i) pieces[i] = {};
        m_lstHeaders.AddTail({pieces[0], pieces[1], pieces[2], pieces[3]});
    }
    return 1;
}

int CMessagePart::ParseHeaderLine(KVL::CString line) {
    return ParseHeaderText(std::string_view(line.GetBuffer(), line.GetLength()));
}

int CMessagePart::ParseHeaderText(std::string_view line) {
    // The name ends at the first ':' before any NUL byte.
    std::size_t colon = line.find_first_of(std::string_view(":\0", 2));
    if (line.empty() || colon == std::string_view::npos || line[colon] != ':') return 0;
    KVL::CString name(line.data(), static_cast<unsigned>(colon));
    name.Trim();
    // Only the folding white space after the colon and the line end go: every other byte
    // belongs to the value, control bytes and blanks at its ends too (a signature covers
    // them, and the value is written back as read).
    std::string_view value = line.substr(colon + 1);
    auto folding = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const char* afterColon = value.data();
    while (!value.empty() && folding(value.front())) value.remove_prefix(1);
    // What stood between the colon and the value goes back between them when the field is
    // written: into the header line, or kept beside a field written from its value.
    std::string lead(afterColon, static_cast<std::size_t>(value.data() - afterColon));
    while (!lead.empty() && (lead.back() == '\r' || lead.back() == '\n')) lead.pop_back();
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    int lines = m_lstHeaders.GetCount();
    std::string spelled(name.GetBuffer(), name.GetLength());
    m_pReadLead = &lead;
    int result;
    try {
        result = ParseHeaderField(std::move(name), KVL::CString(value.data(), static_cast<unsigned>(value.size())));
    } catch (...) {
        m_pReadLead = nullptr;
        throw;
    }
    m_pReadLead = nullptr;
    if (m_lstHeaders.GetCount() == lines) m_spellings.Keep(spelled, spelled + ":" + lead);
    return result;
}

namespace {
// The fields the mail writer writes from their values, spelled as it writes them.
constexpr const char* kWrittenFields[] = {
    "Message-ID", "From", "Organization", "To", "Cc", "Bcc", "Subject", "Date", "Return-Receipt-To",
    "Disposition-Notification-To", "MIME-Version", "Content-Type", "Content-Transfer-Encoding",
    "Content-Language", "Content-Disposition", "Content-Description", "References", "In-Reply-To", "Reply-To",
    "Precedence", "X-Authenticated-As", "X-Resent-For",
};
}  // namespace

void CFieldSpellings::Keep(const std::string& name, std::string prefix) {
    // Every byte of the name counts: one with a NUL in it is no known field.
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* field : kWrittenFields) {
        if (strcasecmp(key.c_str(), field) != 0 || std::strlen(field) != key.size()) continue;
        // Only a spelling other than the writer's own takes room: most mails keep none.
        if (prefix == std::string(field) + ": ") m_prefixes.erase(key);
        else m_prefixes[key] = std::move(prefix);
        return;
    }
}

std::string CFieldSpellings::Prefix(const char* name) const {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = m_prefixes.find(key);
    return it != m_prefixes.end() ? it->second : std::string(name) + ": ";
}

KVL::CString CMessagePart::Token(KVL::CString value) {
    value.Trim();
    return value;
}

bool CMessagePart::Parse(const CByteArray& data) { return Parse(data.GetData(), ByteCount(data)); }

bool CMessagePart::Parse(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr) return false;
    const char* text = reinterpret_cast<const char*>(data);
    CMimeHeaderEnd end;
    end.Put(text, size);
    end.Finish();
    std::string_view header(text, static_cast<std::size_t>(end.GetHeaderLength()));
    // A field's lines joined with CR LF, each up to a NUL byte.
    std::string pending;
    bool open = false;
    auto file = [&]() {
        std::size_t start = 0;
        while (start < pending.size() && std::isspace(static_cast<unsigned char>(pending[start]))) ++start;
        if (open) ParseHeaderText(std::string_view(pending).substr(start));
        pending.clear();
        open = false;
    };
    for (std::size_t pos = 0; pos < header.size();) {
        std::size_t lf = std::min(header.find('\n', pos), header.size());
        std::string_view line = header.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        line = line.substr(0, line.find('\0'));
        if (!folded) file();
        if (open) pending += "\r\n";
        pending.append(line);
        open = true;
    }
    file();
    OnHeaderBlockRead();
    std::size_t body = static_cast<std::size_t>(end.GetBodyStart());
    AssignBytes(m_body, data + body, size - body);
    return NormalizeLineEnds();
}

namespace {

// The first position at or after from where the byte c stands in data[0, size), or size.
std::size_t FindByte(const char* data, std::size_t size, std::size_t from, char c) {
    if (from >= size) return size;
    const void* at = std::memchr(data + from, c, size - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data) : size;
}

}  // namespace

bool CMessagePart::HasNormalLineEnds(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    const char* text = reinterpret_cast<const char*>(data);
    if (std::memchr(text, 0, size) != nullptr) return false;
    for (std::size_t pos = 0;;) {
        std::size_t cr = FindByte(text, size, pos, '\r');
        // A LF before the next CR has none in front of it.
        if (std::memchr(text + pos, '\n', cr - pos) != nullptr) return false;
        if (cr == size) return true;
        if (cr + 1 == size || text[cr + 1] != '\n') return false;
        pos = cr + 2;
    }
}

bool CMessagePart::NormalizeLineEnds() {
    std::size_t n = ByteCount(m_body);
    if (n == 0) return true;
    const std::uint8_t* body = m_body.GetData();
    if (HasNormalLineEnds(body, n)) return true;
    try {
        std::string out;
        out.reserve(n + n / 32 + 2);
        CStringSink sink(out);
        CLineEndNormalizer normalizer(sink);
        normalizer.Put(reinterpret_cast<const char*>(body), n);
        normalizer.Finish();
        // SetSize keeps the old bytes when it cannot grow, so a failure leaves the body whole.
        m_body.SetSize(static_cast<int>(out.size()));
        if (!out.empty()) std::memcpy(m_body.GetData(), out.data(), out.size());
    } catch (const std::bad_alloc&) {
        KVL::GetLogger().Error("insufficient memory in %s:%d", kFile, 231);
        return false;
    } catch (const KVL::COutOfMemoryException&) {
        KVL::GetLogger().Error("insufficient memory in %s:%d", kFile, 235);
        return false;
    }
    return true;
}

void CLineEndNormalizer::Put(const char* data, std::size_t size) {
    if (size == 0) return;
    // Bytes that stay as they are go on in one piece, straight from data; changed text is
    // gathered first only where something changes.
    m_changed.clear();
    std::size_t pos = 0;  // where the scan goes on
    if (m_bPendingCR) {
        // CR LF split between two pieces stays one line end; a lone CR becomes one.
        m_bPendingCR = false;
        m_changed.append("\r\n", 2);
        if (data[0] == '\n') pos = 1;
    }
    std::size_t run = pos;  // start of the unchanged bytes not handed on yet
    std::size_t cr = FindByte(data, size, pos, '\r'), lf = FindByte(data, size, pos, '\n');
    std::size_t nul = FindByte(data, size, pos, 0);
    std::size_t stop = size;  // end of the bytes of this piece to hand on
    for (;;) {
        std::size_t at = std::min(cr, std::min(lf, nul));
        if (at == size) break;
        char c = data[at];
        if (c == '\r' && at + 1 == size) {
            m_bPendingCR = true;  // its next byte decides
            stop = at;
            break;
        }
        if (c == '\r' && data[at + 1] == '\n') {
            pos = at + 2;
            cr = FindByte(data, size, pos, '\r');
            lf = FindByte(data, size, pos, '\n');
            continue;
        }
        m_changed.append(data + run, at - run);
        if (c != 0) m_changed.append("\r\n", 2);  // a lone CR or LF; a NUL is dropped
        run = pos = at + 1;
        if (c == '\r') cr = FindByte(data, size, pos, '\r');
        else if (c == '\n') lf = FindByte(data, size, pos, '\n');
        else nul = FindByte(data, size, pos, 0);
    }
    if (m_changed.empty()) {
        if (stop > run) m_out.Put(data + run, stop - run);
        return;
    }
    m_changed.append(data + run, stop - run);
    m_out.Put(m_changed.data(), m_changed.size());
}

void CLineEndNormalizer::Finish() {
    if (!m_bPendingCR) return;
    m_bPendingCR = false;
    m_out.Put("\r\n", 2);
}

void CMessagePart::WriteBody(IByteSink& out) const {
    if (m_pBodyFile == nullptr) {
        const std::uint8_t* body = m_body.GetData();
        std::size_t n = ByteCount(m_body);
        if (n == 0) return;
        if (HasNormalLineEnds(body, n)) {
            out.Put(reinterpret_cast<const char*>(body), n);
            return;
        }
        CLineEndNormalizer normalizer(out);
        normalizer.Put(reinterpret_cast<const char*>(body), n);
        normalizer.Finish();
        return;
    }
    // The bytes as reading them into memory would give (line ends made CR LF), decoded
    // when the part was converted, then the tail, and all that as a mail file holds it.
    // Only decoding can make line ends a second normalizing must mend: the normalized
    // text alone would go through it unchanged.
    CBlockSink block(out);
    CLineEndNormalizer written(block);
    CQuotedPrintableDecoder decoder(written);
    CLineEndNormalizer read(m_bBodyFromQP ? static_cast<IByteSink&>(decoder) : static_cast<IByteSink&>(block));
    CLineEndNormalizer& last = m_bBodyFromQP ? written : read;
    if (m_pRewrite != nullptr) {
        m_pRewrite->Write(*m_pBodyFile, read);
    } else {
        m_pBodyFile->ReadAll([&](const char* data, std::size_t size) {
            read.Put(data, size);
            return true;
        });
    }
    read.Finish();
    if (m_bBodyFromQP) decoder.Finish();
    last.Put(m_strBodyTail.data(), m_strBodyTail.size());
    last.Finish();
    block.Flush();
}

void CMessagePart::SetBodyFile(std::shared_ptr<const CBodyFile> file) {
    m_body.RemoveAll();
    m_pBodyFile = std::move(file);
    m_bBodyFromQP = false;
    m_strBodyTail.clear();
    m_pRewrite.reset();
}

namespace {
class CByteArraySink : public IByteSink {
public:
    explicit CByteArraySink(CByteArray& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override {
        if (size > static_cast<std::size_t>(INT_MAX) - ByteCount(m_out)) KVL::ThrowOutOfMemoryException(kFile, __LINE__);
        m_out.Append(reinterpret_cast<const std::uint8_t*>(data), static_cast<int>(size));
    }

private:
    CByteArray& m_out;
};
}  // namespace

bool CMessagePart::LoadBody() {
    if (m_pBodyFile == nullptr) return true;
    CByteArray body;
    try {
        CByteArraySink sink(body);
        WriteBody(sink);
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d", e.GetName(),
                               e.DescribeError().c_str(),
                               e.GetLibError(), e.GetFile(), e.GetLine(), kFile, __LINE__);
        return false;
    } catch (const KVL::COutOfMemoryException&) {
        KVL::GetLogger().Error("insufficient memory in %s:%d", kFile, __LINE__);
        return false;
    } catch (const std::bad_alloc&) {
        KVL::GetLogger().Error("insufficient memory in %s:%d", kFile, __LINE__);
        return false;
    }
    SetBodyFile(nullptr);
    m_body = std::move(body);
    return true;
}

void CMessagePart::AppendBody(const void* data, std::size_t size) {
    if (size == 0) return;
    if (m_pBodyFile != nullptr) m_strBodyTail.append(static_cast<const char*>(data), size);
    else CByteArraySink(m_body).Put(static_cast<const char*>(data), size);
}

namespace {
// The bytes of parameter name, up to a NUL byte as a field keeps them; out stays as it is
// when there is none.
void TakeParameter(const CMimeParameters& read, const char* name, KVL::CString& out) {
    if (const SMimeParameter* parameter = read.Find(name)) out = KVL::CString(parameter->value.c_str());
}

CMimeParameters ReadParameters(const KVL::CString& value) {
    return CMimeParameters(std::string_view(value.GetBuffer(), value.GetLength()));
}
}  // namespace

void CMessagePart::SetContentType(KVL::CString value) {
    m_strContentType = UpToNul(std::move(value));
    if (m_strContentType.IsEmpty()) return;
    CMimeParameters read = ReadParameters(m_strContentType);
    if (read.MediaType().starts_with("multipart/")) {
        TakeParameter(read, "boundary", m_strBoundary);
    } else {
        TakeParameter(read, "name", m_strName);
        TakeParameter(read, "charset", m_strCharset);
    }
}

void CMessagePart::SetContentDisposition(KVL::CString value) {
    m_strContentDisposition = UpToNul(std::move(value));
    CMimeParameters read = ReadParameters(m_strContentDisposition);
    if (strcasecmp(read.Value().c_str(), "attachment") == 0) TakeParameter(read, "filename", m_strFileName);
}

unsigned CMessagePart::WalkParts(const std::function<bool(const Range&)>& found) const {
    if (m_strBoundary.IsEmpty() || m_nDepth >= kMaxMimeDepth) return 0;
    CMimeMemoryBytes bytes(m_body.GetData(), ByteCount(m_body));
    return WalkMultipart(bytes, 0, bytes.GetSize(), Delimiter(), kMaxMimeParts, [&](const SMimeRange& range) {
        return found(Range{static_cast<std::size_t>(range.offset), static_cast<std::size_t>(range.length)});
    });
}

bool CMessagePart::GetPart(unsigned index, CMessagePart& part) const {
    if (m_strBoundary.IsEmpty() || m_nDepth >= kMaxMimeDepth || index > kMaxMimeParts) return false;
    Range wanted{0, 0};
    bool have = false;
    if (index == 0) {
        CMimeMemoryBytes bytes(m_body.GetData(), ByteCount(m_body));
        SMimeRange before{IMimeBytes::npos, 0};
        WalkMultipart(bytes, 0, bytes.GetSize(), Delimiter(), 0, [](const SMimeRange&) { return false; }, &before);
        have = before.offset != IMimeBytes::npos;
        wanted = Range{0, static_cast<std::size_t>(before.length)};
    } else {
        unsigned seen = 0;
        WalkParts([&](const Range& range) {
            if (++seen < index) return true;
            wanted = range;
            have = true;
            return false;
        });
    }
    if (!have) return false;
    part.m_nDepth = m_nDepth + 1;
    return part.Parse(m_body.GetData() + wanted.offset, wanted.length);
}

unsigned CMessagePart::ForEachPart(const std::function<bool(CMessagePart&)>& visit) const {
    unsigned visited = 0;
    WalkParts([&](const Range& range) {
        CMessagePart part;
        part.m_nDepth = m_nDepth + 1;
        if (!part.Parse(m_body.GetData() + range.offset, range.length)) return false;
        ++visited;
        return visit(part);
    });
    return visited;
}

unsigned CMessagePart::ForEachPartRange(const std::function<bool(std::size_t, std::size_t)>& visit) const {
    return WalkParts([&](const Range& range) { return visit(range.offset, range.length); });
}

KVL::CString CMessagePart::FindHeader(const char* name) const {
    if (name == nullptr) return KVL::CString();
    std::size_t length = std::strlen(name);
    for (CHeaderLines::CIterator it(m_lstHeaders); it.HasNext(); it.Advance()) {
        std::string_view line = it.Current();
        std::size_t nameLength = std::min(line.find(':'), line.size());
        if (nameLength == length && std::memcmp(line.data(), name, length) == 0)
            return KVL::CString(line.data(), static_cast<unsigned>(line.size()));
    }
    return KVL::CString();
}

void CMessagePart::RemoveHeader(const char* name) {
    KVL::CString line = FindHeader(name);
    if (!line.IsEmpty()) m_lstHeaders.Remove(line);
}

void CMessagePart::AddHeaderLine(const char* line) { m_lstHeaders.AddTail(KVL::CString(line ? line : "")); }

void CMessagePart::ConvertTo8Bit() {
    m_strContentTransferEncoding = "8bit";
    // A body in its file is decoded as it is written; one with bytes after it is read first,
    // as those are not to be decoded.
    if (m_pBodyFile != nullptr && !IsBodyFileAsRead()) LoadBody();
    if (m_pBodyFile != nullptr) {
        m_bBodyFromQP = true;
    } else {
        std::size_t n = ByteCount(m_body);
        const void* nul = n ? std::memchr(m_body.GetData(), 0, n) : nullptr;
        if (nul) n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - m_body.GetData());
        std::string text(n ? reinterpret_cast<const char*>(m_body.GetData()) : "", n);
        KVL::CString decoded = QuotedPrintableDecode(text.c_str());
        AssignBytes(m_body, decoded.GetBuffer(), decoded.GetLength());
    }
    CLocalHost host;
    host.Resolve();
    KVL::CString line;
    line.Format("X-MIME-Autoconverted: from quoted-printable to 8bit by %s", host.m_strHostName.GetBuffer());
    AddHeaderLine(line);
}

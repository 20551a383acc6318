// One MIME entity: the MIME header fields, every other header line, and the body bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/BodyFile.h"
#include "common/ByteArray.h"
#include "common/ByteSink.h"
#include "common/HeaderLines.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

// Bounds on walking outside mail: parts nested deeper, and parts of one multipart
// body beyond the count, are not parsed.
inline constexpr unsigned kMaxMimeDepth = 20;
inline constexpr unsigned kMaxMimeParts = 1000;

// A change of a body left in its file, made as the body is written (the body's bytes in,
// the changed ones out).
class IBodyRewrite {
public:
    virtual ~IBodyRewrite() = default;
    virtual void Write(const CBodyFile& body, IByteSink& out) const = 0;
};

// How the header fields that the writer writes from their values were spelled up to the
// value: the name as read, its colon and the blanks (or fold) after it. Written back so,
// a signature over such a field still holds after the mail is stored.
class CFieldSpellings {
public:
    // Takes note of the last spelling of a field the writer writes from its value; other
    // fields, and the writer's own spelling, take no room.
    void Keep(const std::string& name, std::string prefix);
    // The kept spelling of the field name, or the name as given, a colon and a blank.
    std::string Prefix(const char* name) const;

private:
    std::map<std::string, std::string> m_prefixes;  // by lower-case name
};

class CMessagePart {
public:
    CMessagePart();
    CMessagePart(const CMessagePart& other);
    CMessagePart& operator=(const CMessagePart&) = delete;
    virtual ~CMessagePart();

    // Files one header field; derived classes pick out their own fields first.
    virtual int ParseHeaderField(KVL::CString name, KVL::CString value);
    // Splits an unfolded header line at its first ':'; 0 for a line without one.
    int ParseHeaderLine(KVL::CString line);
    // As ParseHeaderLine, from the text where it lies: only the value is copied.
    int ParseHeaderText(std::string_view line);
    // Reads a part (header block, empty line, body) into this object. Its header ends at the
    // empty line, or before the first line that is neither a field nor the continuation of
    // one: the body then begins with that line.
    bool Parse(const CByteArray& data);
    bool Parse(const std::uint8_t* data, std::size_t size);
    // Rewrites the body to CR LF line ends without NUL bytes.
    bool NormalizeLineEnds();
    // True when data has only CR LF line ends and no NUL byte.
    static bool HasNormalLineEnds(const std::uint8_t* data, std::size_t size);
    // Keep the value (up to a NUL byte) and take its parameters out of it, as meant
    // (unquoted, RFC 2231 pieces joined and decoded); one that is absent leaves its field.
    void SetContentType(KVL::CString value);
    void SetContentDisposition(KVL::CString value);
    // A header value as the code compares and parses it: white space at both ends off.
    // The fields that hold such a token are written back without it.
    static KVL::CString Token(KVL::CString value);
    // "--" and the boundary: what begins each delimiter line of a multipart body.
    std::string Delimiter() const { return std::string("--") + m_strBoundary.GetBuffer(); }
    // Parses part index of a multipart body (0 is the preamble, 1 the first part).
    bool GetPart(unsigned index, CMessagePart& part) const;
    // Parses parts 1, 2, ... in one pass over the body and hands each to visit, which
    // returns false to stop. Returns the number of parts visited.
    unsigned ForEachPart(const std::function<bool(CMessagePart&)>& visit) const;
    // The byte ranges of parts 1, 2, ... within the body, without the delimiter lines and
    // the line ends in front of them; visit returns false to stop.
    unsigned ForEachPartRange(const std::function<bool(std::size_t offset, std::size_t length)>& visit) const;
    // The first other-header line whose name equals name (with case), or empty.
    KVL::CString FindHeader(const char* name) const;
    // Removes the line FindHeader finds and every other line equal to it.
    void RemoveHeader(const char* name);
    void AddHeaderLine(const char* line);
    // Turns a quoted-printable body into 8bit and notes that in a header line.
    void ConvertTo8Bit();

    // The body as a mail file holds it (CR LF line ends, no NUL byte), from memory or from
    // its file, handed to out in pieces.
    void WriteBody(IByteSink& out) const;
    // Leaves the body in its file: m_body stays empty, and the body is read in pieces
    // wherever it is written (copies of the part share the file).
    void SetBodyFile(std::shared_ptr<const CBodyFile> file);
    bool IsBodyInFile() const { return m_pBodyFile != nullptr; }
    // Reads a body left in its file into m_body, for a check that needs it whole; false
    // (logged) when it cannot be read or held.
    bool LoadBody();
    // Appends bytes to the body, also to one left in its file.
    void AppendBody(const void* data, std::size_t size);
    // The body left in its file, or null.
    const CBodyFile* GetBodyFile() const { return m_pBodyFile.get(); }
    // Whether the body in the file is written as it is there, unchanged.
    bool IsBodyFileAsRead() const { return m_pBodyFile != nullptr && !m_bBodyFromQP && !m_pRewrite && m_strBodyTail.empty(); }
    // Writes the body left in its file through rewrite (only where IsBodyFileAsRead).
    void SetBodyRewrite(std::shared_ptr<const IBodyRewrite> rewrite) { m_pRewrite = std::move(rewrite); }

    // The spellings of the fields read that are kept as values, not as header lines.
    const CFieldSpellings& GetFieldSpellings() const { return m_spellings; }

    // A Content-Type field was read, also one whose value is empty or no media type.
    bool HasContentTypeField() const { return m_bContentTypeRead; }

    // Nesting level below the top entity; parts at kMaxMimeDepth have no sub-parts.
    unsigned GetDepth() const { return m_nDepth; }
    void SetDepth(unsigned depth) { m_nDepth = depth; }

    KVL::CString m_strContentType;
    KVL::CString m_strBoundary;
    KVL::CString m_strCharset;
    KVL::CString m_strName;
    KVL::CString m_strFileName;
    KVL::CString m_strContentTransferEncoding;
    KVL::CString m_strContentLanguage;
    KVL::CString m_strContentDisposition;
    KVL::CString m_strContentDescription;
    CHeaderLines m_lstHeaders;  // every other header line, in arrival order
    CByteArray m_body;

protected:
    // Called once a header block is read (Parse, and the mail readers).
    virtual void OnHeaderBlockRead() {}

private:
    struct Range {
        std::size_t offset;
        std::size_t length;
    };
    // Finds parts 1..; calls found for each range; stops when found returns false.
    unsigned WalkParts(const std::function<bool(const Range&)>& found) const;

    unsigned m_nDepth;
    bool m_bContentTypeRead = false;  // a Content-Type field was read
    CFieldSpellings m_spellings;
    const std::string* m_pReadLead = nullptr;  // the blanks after the colon of the field being read
    std::shared_ptr<const CBodyFile> m_pBodyFile;
    bool m_bBodyFromQP = false;   // the body in the file is written decoded from quoted-printable
    std::string m_strBodyTail;    // bytes written after the body in the file
    std::shared_ptr<const IBodyRewrite> m_pRewrite;  // the body in the file is written through it
};

// Line ends made CR LF and NUL bytes dropped, as NormalizeLineEnds does, over a text
// handed in pieces (split anywhere).
class CLineEndNormalizer : public IByteSink {
public:
    explicit CLineEndNormalizer(IByteSink& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override;
    // The end of the text: a CR left last becomes a line end.
    void Finish();

private:
    IByteSink& m_out;
    bool m_bPendingCR = false;  // a CR whose next byte is not seen yet
    std::string m_changed;      // the changed text of the current piece
};

// Bounded substring search: the first match of needle that lies wholly within the
// first maxLength bytes of haystack and before a NUL byte there; haystack itself for
// a null or empty needle; null when there is none.
const std::uint8_t* FindInBuffer(const std::uint8_t* haystack, const char* needle, std::ptrdiff_t maxLength);

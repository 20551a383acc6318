// The MIME structure of a stored mail as FETCH needs it: every entity's header and body
// as byte ranges of the mail file, so that sections are served exactly as stored, and the
// ENVELOPE and BODYSTRUCTURE texts built from the header fields.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ByteSink.h"
#include "common/MimeParameters.h"
#include "corvelle/IMAP4AddressList.h"

// A header field list: names as written, values unfolded.
using CHeaderFields = std::vector<std::pair<std::string, std::string>>;

// Splits a header block into its fields (continuation lines joined, CR LF removed).
CHeaderFields ParseHeaderFields(std::string_view header);
// The value of the first field of that name (any case); false when there is none.
bool FindHeaderField(const CHeaderFields& fields, std::string_view name, std::string& value);

// A MIME value "type/subtype; a=b; c="d"" or "attachment; filename=x", as CMimeParameters
// reads it.
struct CMimeValue {
    std::string value;  // the part before the first ";", without comments, trimmed
    std::vector<SMimeParameter> params;
};
CMimeValue ParseMimeValue(std::string_view text);

// One MIME entity: a whole message, a body part, or the message inside a message/rfc822 part.
struct CMimeEntity {
    std::size_t start = 0;       // first byte of the header
    std::size_t bodyStart = 0;   // first byte after the empty line ending the header
    std::size_t end = 0;         // one past the last body byte
    std::string type = "TEXT";   // upper case
    std::string subtype = "PLAIN";
    std::vector<SMimeParameter> params;
    bool hasContentType = false;
    std::string id, description, encoding, md5, language, location;
    bool hasId = false, hasDescription = false, hasEncoding = false, hasMd5 = false, hasLanguage = false,
         hasLocation = false;
    CMimeValue disposition;
    bool hasDisposition = false;
    std::size_t lines = 0;       // lines of the body (a last one without its line end counts)
    CHeaderFields fields;        // of a message: the fields ENVELOPE shows
    std::vector<CMimeEntity> parts;           // of a multipart
    std::unique_ptr<CMimeEntity> message;     // the message inside a message/rfc822 part

    bool IsMultipart() const { return type == "MULTIPART"; }
    bool IsMessage() const { return type == "MESSAGE" && (subtype == "RFC822" || subtype == "GLOBAL"); }
};

// Fills the entity's type, parameters and Content-* fields from its header block (and
// keeps the ENVELOPE fields of a message). digest: the entity is a part of a
// multipart/digest, whose type is MESSAGE/RFC822 when it has no Content-Type field.
void ApplyMimeHeader(CMimeEntity& entity, std::string_view header, bool digest, bool message);

// The header lines (folding kept) whose names are listed (wanted) or not listed, in the
// header's order, and the empty line: HEADER.FIELDS and HEADER.FIELDS.NOT.
std::string SelectHeaderFields(std::string_view header, const std::vector<std::string>& names, bool wanted);

// The same over a header block handed in pieces, the lines taken passed on as they come.
class CHeaderFieldSelector : public IByteSink {
public:
    // Bytes of a line looked at for its name before the colon; a line whose colon lies
    // further on is not taken.
    static constexpr std::size_t kMaxName = 65536;

    CHeaderFieldSelector(const std::vector<std::string>& names, bool wanted, IByteSink& out)
        : m_names(names), m_bWanted(wanted), m_out(out) {}
    void Put(const char* data, std::size_t size) override;
    // Passes on the empty line that ends the selection.
    void Finish() { m_out.Put("\r\n", 2); }
    // The header's empty line was seen: nothing further is taken.
    bool IsDone() const { return m_bDone; }

private:
    void Decide();

    const std::vector<std::string>& m_names;
    bool m_bWanted;
    IByteSink& m_out;
    std::string m_line;       // the start of the current line while it is undecided
    bool m_bDecided = false;  // whether the current line is taken is known
    bool m_bTaking = false;
    bool m_bDone = false;
};

// A parsed FETCH section ("1.2.HEADER.FIELDS (FROM TO)", "TEXT", "" ...).
struct CFetchSection {
    std::vector<unsigned> path;  // part numbers
    enum class EText { None, Header, HeaderFields, HeaderFieldsNot, Text, Mime } text = EText::None;
    std::vector<std::string> fields;  // HEADER.FIELDS names as the client wrote them
};
// False for a section the grammar does not allow (BAD).
bool ParseFetchSection(std::string_view text, CFetchSection& section);

// What a section yields: a range of the mail's bytes (for HEADER.FIELDS the header block to
// select from), or nothing (NIL: a part that does not exist).
struct CSectionData {
    bool exists = false;
    std::size_t offset = 0, length = 0;
};

class CMessageStructure {
public:
    // Reads length bytes of the mail from offset and hands them to put in pieces; put
    // returns false to stop.
    using CReader = std::function<void(std::size_t offset, std::size_t length,
                                       const std::function<bool(const char*, std::size_t)>& put)>;

    // data: the mail file's bytes; they must outlive the structure.
    explicit CMessageStructure(std::string_view data);
    // The mail of size bytes read through read in one pass, never held whole. With
    // headerOnly only the top header block is read (ENVELOPE).
    CMessageStructure(CReader read, std::size_t size, bool headerOnly = false);

    const CMimeEntity& GetRoot() const { return m_root; }

    CSectionData GetSection(const CFetchSection& section) const;
    // "(...)" of ENVELOPE, BODYSTRUCTURE (extensible) and BODY.
    std::string GetEnvelope() const { return MakeEnvelope(m_root); }
    std::string GetBodyStructure(bool extensible) const { return MakeBodyStructure(m_root, extensible); }

    std::string MakeEnvelope(const CMimeEntity& message) const;
    std::string MakeBodyStructure(const CMimeEntity& entity, bool extensible) const;

private:
    CReader m_read;
    CMimeEntity m_root;
};

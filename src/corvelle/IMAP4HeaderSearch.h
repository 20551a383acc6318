// The text tests of SEARCH over header fields of any length: a field is read in pieces and
// never held whole, so a 60 MB field costs a session no more memory than a short one.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/ByteSink.h"
#include "corvelle/IMAP4AddressList.h"

// Whether a text occurs in bytes handed in pieces, ASCII letters compared without case.
// Small pieces are gathered into blocks, so the cost stays linear in the bytes whatever the
// size of the pieces and of the text.
class CTextFinder : public IByteSink {
public:
    explicit CTextFinder(std::string_view text);
    void Put(const char* data, std::size_t size) override;
    // Found in the bytes handed so far, as far as they were looked at (an empty text is
    // found everywhere); Finish looks at the rest.
    bool IsFound() const { return m_bFound; }
    bool Finish();

private:
    void Search();

    std::string m_text;  // lower case
    std::string m_held;  // bytes not yet looked at, after those of a match that may begin before them
    bool m_bFound = false;
};

// A header value's text with its encoded words (RFC 2047) decoded, exactly as
// DecodeHeaderText gives it, made from pieces: the plain bytes pass on at once, a possible
// encoded word is held until it is known. A word longer than kMaxWord is passed on as
// written (RFC 2047 words have at most 75 bytes).
class CHeaderTextDecoder : public IByteSink {
public:
    static constexpr std::size_t kMaxWord = 65536;

    explicit CHeaderTextDecoder(IByteSink& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override;
    // The end of the value: a word still open is text.
    void Finish();

private:
    enum class EWord { Open, No, Yes };
    // The bytes not yet passed on.
    std::string_view Held() const { return std::string_view(m_held).substr(m_nFront); }
    // What the held bytes start with; for Yes, m_nWordEnd is the word's length.
    EWord Classify(bool final);
    void Advance(bool final);
    // The first n held bytes are passed on.
    void Consume(std::size_t n);
    // The first "?=" at or after from in the held bytes, npos when none.
    std::size_t FindTerminator(std::size_t from) const;

    IByteSink& m_out;
    std::string m_held;       // from m_nFront on: from a '=' on, not yet known to be text or a word
    std::size_t m_nFront = 0;
    // What is known of the word the held bytes start with (offsets from m_nFront).
    std::size_t m_nCharsetEnd = std::string::npos;
    std::size_t m_nDataStart = std::string::npos;
    std::size_t m_nWordEnd = 0;
    std::size_t m_nSearched = 0;  // a '?' (for the two marks) or "?=" looked for up to here
    // Held bytes [m_nNoEndFrom, m_nNoEndTo) hold no "?=": known from a longer word that
    // failed, so the words inside it are not searched again.
    std::size_t m_nNoEndFrom = 0, m_nNoEndTo = 0;
};

// Whether a SEARCH text occurs in one header field's value, handed in pieces as stored
// after the colon (folding kept). The value is taken without its line breaks and leading
// blanks; the text may occur in it as written, with its encoded words decoded (up to a
// NUL byte), or (addresses) in an address of it written mailbox@host (a group as name@).
class CHeaderValueSearch : public IByteSink {
public:
    enum : unsigned { kWritten = 1, kDecoded = 2, kAddresses = 4 };
    // An address part (name, address) longer than this is matched as written only.
    static constexpr std::size_t kMaxAddressPart = 65536;

    CHeaderValueSearch(std::string_view text, unsigned forms);
    void Put(const char* data, std::size_t size) override;
    // Found as far as the value was looked at; Finish looks at the rest.
    bool IsFound() const;
    // The end of the value; whether the text was found.
    bool Finish();

private:
    void PutValue(const char* data, std::size_t size);

    std::string m_text;
    bool m_bStarted = false;  // past the leading blanks
    bool m_bNul = false;      // a NUL ends the decoded text
    std::optional<CTextFinder> m_written;
    std::optional<CTextFinder> m_decoded;
    std::optional<CHeaderTextDecoder> m_decoder;
    std::optional<CAddressListScanner> m_addresses;
    bool m_bAddressFound = false;
};

// Splits a header block handed in pieces into fields (a line and the lines after it that
// begin with a blank): each field's name (the bytes before its colon, trailing blanks
// taken off) goes to StartField, whose sink takes the value's bytes. A line without a colon
// in its first kMaxName bytes is no field anyone looks for.
class CHeaderFieldReader : public IByteSink {
public:
    static constexpr std::size_t kMaxName = 65536;

    class IVisitor {
    public:
        virtual ~IVisitor() = default;
        // The sink for the field's value, or null to pass it by.
        virtual IByteSink* StartField(std::string_view name) = 0;
        // The field's value ended; false ends the reading.
        virtual bool EndField() = 0;
    };

    explicit CHeaderFieldReader(IVisitor& visitor) : m_visitor(visitor) {}
    void Put(const char* data, std::size_t size) override;
    // The end of the header block.
    void Finish();
    bool IsDone() const { return m_bDone; }

private:
    void EndField();

    IVisitor& m_visitor;
    bool m_bLineStart = true;
    bool m_bInField = false;
    bool m_bNamed = false;        // the colon is behind (or the name was too long)
    std::string m_name;
    IByteSink* m_pValue = nullptr;
    bool m_bDone = false;
};

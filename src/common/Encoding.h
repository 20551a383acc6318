// Transfer encodings of mail text: Base64, quoted-printable and RFC 2047 encoded words.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ByteArray.h"
#include "common/ByteSink.h"
#include "kvl/CSimpleString.h"

// Base64 of count bytes into out (emptied first); lines of 72 characters unless noWrap.
void Base64EncodeBuffer(const std::uint8_t* data, int count, CByteArray& out, bool noWrap = true);
KVL::CString Base64Encode(const char* text, bool noWrap = true);
// Decodes Base64 text; white space is skipped, out holds exactly the decoded bytes.
void Base64DecodeBuffer(const char* text, CByteArray& out);
// The decoded bytes, a NUL among them kept (the length tells where the text ends).
KVL::CString Base64Decode(const char* text);

KVL::CString QuotedPrintableDecode(const char* text);
// QuotedPrintableDecode over a text handed in pieces (split anywhere): the same bytes go
// to out. A NUL byte ends the text, as it does for the whole-text form.
class CQuotedPrintableDecoder : public IByteSink {
public:
    explicit CQuotedPrintableDecoder(IByteSink& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override;
    // The end of the text: an escape cut short by it is passed on as it stands.
    void Finish();

private:
    IByteSink& m_out;
    char m_escape[2] = {0, 0};  // the bytes after a pending '='
    int m_nEscape = -1;         // -1: no escape pending, else the count of bytes after '='
    bool m_bSoftCR = false;     // "=" CR seen: a LF next belongs to the soft break
    bool m_bEnded = false;      // a NUL byte or a cut escape ended the text
    std::string m_decoded;      // the decoded text of the current piece
};
// Quoted-printable of CR LF text: its line ends stay hard line breaks, soft breaks keep
// every encoded line at most 76 characters, blanks before a line end are encoded.
std::string QuotedPrintableEncode(const std::uint8_t* data, std::size_t size);
// QuotedPrintableEncode over data handed in pieces (split anywhere): the same text goes to out.
class CQuotedPrintableEncoder : public IByteSink {
public:
    explicit CQuotedPrintableEncoder(IByteSink& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override;
    void Finish();

private:
    void Encode(const std::uint8_t* data, std::size_t size, bool final);
    void Token(const char* token, std::size_t n);
    void Plain(const char* text, std::size_t n);
    void HandOn(bool final);

    IByteSink& m_out;
    std::string m_pending;     // bytes whose encoding depends on what follows them (at most 2)
    std::string m_line;        // encoded text gathered for out
    std::size_t m_nColumn = 0;
};

// A header value with every RFC 2047 encoded word replaced by its raw decoded bytes.
KVL::CString DecodeHeaderText(const char* text);
// *ppText stands at "=?"; on success appends the decoded bytes to out and moves *ppText
// past the closing "?=".
bool DecodeEncodedWord(const char** ppText, KVL::CString& out);

// The charset that a text typed into a form most likely is in: "us-ascii" without 8-bit
// bytes, "utf-8" when they form UTF-8, else "iso-8859-1" (what the pages are served in),
// or "windows-1252" when it holds one of that charset's characters from 0x80 to 0x9F:
// browsers send it for a page declared ISO-8859-1 ("\x80" the euro sign, "\x96" a dash,
// "\x92" a quote).
const char* GuessTextCharset(const char* text);
// The value of header field nameLength bytes long for text in charset: the text itself
// when it is ASCII, else Base64 encoded words joined by folding line breaks ("\r\n "), no
// line longer than 76 characters; a UTF-8 character is never split between two words.
KVL::CString EncodeHeaderText(const char* text, const char* charset, std::size_t nameLength);

// Text in charset as UTF-8. Unknown to the system or not text in it (also unlabelled or
// "us-ascii" with 8-bit bytes), it is taken as UTF-8 when it is that, else as ISO-8859-1.
std::string TextToUtf8(const std::string& text, const char* charset);
// The longest length up to limit at which UTF-8 text can be cut without splitting a
// character.
std::size_t Utf8CutLength(const std::string& text, std::size_t limit);

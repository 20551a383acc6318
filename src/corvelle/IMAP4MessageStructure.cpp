// MIME structure, sections, ENVELOPE and BODYSTRUCTURE of a stored mail (RFC 3501, 2045, 5322).
#include "corvelle/IMAP4MessageStructure.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/MessagePart.h"
#include "common/MimeParameters.h"
#include "corvelle/IMAP4MimeScanner.h"
#include "corvelle/IMAP4Text.h"
#include "kvl/CharSet.h"

namespace {

// Compares the lengths first, so strncasecmp reads only within both views and never relies on a
// terminating NUL.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Without the blanks (space, tab) at its ends.
std::string_view Trim(std::string_view s) { return KVL::TrimmedOf(s, " \t"); }

// A quoted string's content; pos at the opening quote, moved past the closing one.
std::string ReadQuoted(std::string_view s, std::size_t& pos) {
    // A backslash takes the next byte literally, and an unclosed quote reads to the end with pos
    // left at s.size(). Example: for the bytes quote, a, backslash, quote, b, quote, blank, x with
    // pos 0, the result is a, quote, b, and pos ends at 6, the blank.
    std::string out;
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '\\' && pos + 1 < s.size()) {
            out += s[++pos];
            continue;
        }
        if (c == '"') {
            ++pos;
            break;
        }
        out += c;
    }
    return out;
}

void AppendNumber(std::string& out, std::size_t n) { out += std::to_string(n); }

// An extended parameter goes on as RFC 2231 writes it, so that its charset is not lost.
void AppendParams(std::string& out, const std::vector<SMimeParameter>& params) {
    // Names are upper-cased and plain values go out unchanged. An extended parameter's name gets a
    // trailing asterisk, and its value is re-encoded by EncodeExtendedValue. An empty list is NIL,
    // not an empty parenthesis.
    if (params.empty()) {
        out += "NIL";
        return;
    }
    out += '(';
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) out += ' ';
        const SMimeParameter& p = params[i];
        AppendIMAP4String(out, UpperAscii(p.name) + (p.extended ? "*" : ""));
        out += ' ';
        AppendIMAP4String(out, p.extended ? EncodeExtendedValue(p) : p.value);
    }
    out += ')';
}

// Each address becomes a four-member list of name, adl, mailbox and host, and each member whose
// has flag is false is written as NIL. An empty list is NIL.
void AppendAddressList(std::string& out, const std::vector<CEnvelopeAddress>& list) {
    if (list.empty()) {
        out += "NIL";
        return;
    }
    out += '(';
    for (const CEnvelopeAddress& a : list) {
        out += '(';
        AppendIMAP4NString(out, a.name, a.hasName);
        out += ' ';
        AppendIMAP4NString(out, a.adl, a.hasAdl);
        out += ' ';
        AppendIMAP4NString(out, a.mailbox, a.hasMailbox);
        out += ' ';
        AppendIMAP4NString(out, a.host, a.hasHost);
        out += ')';
    }
    out += ')';
}

}  // namespace

// Reads up to the first empty line only, so a whole mail may be passed in, and LF and CR LF
// endings both work. A continuation line is appended to the previous value with its leading blank
// kept; only the line break is dropped. A line with no colon is skipped.
CHeaderFields ParseHeaderFields(std::string_view header) {
    CHeaderFields fields;
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t lineEnd = header.find('\n', pos);
        if (lineEnd == std::string_view::npos) lineEnd = header.size();
        std::string_view line = header.substr(pos, lineEnd - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // When the last line has no LF, pos becomes size + 1 and the loop ends.
        pos = lineEnd + 1;
        if (line.empty()) break;
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().second += line;
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = Trim(line.substr(0, colon));
        // The name is trimmed at both ends, but only leading blanks are stripped from the value;
        // its trailing blanks stay.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        fields.emplace_back(std::string(name), std::string(value));
    }
    return fields;
}

// Only the first field of a name counts, so callers never see later duplicates.
bool FindHeaderField(const CHeaderFields& fields, std::string_view name, std::string& value) {
    for (const auto& field : fields)
        if (EqualNoCase(field.first, name)) {
            value = field.second;
            return true;
        }
    return false;
}

CMimeValue ParseMimeValue(std::string_view text) {
    CMimeParameters read(text);
    return CMimeValue{read.Value(), read.List()};
}

void ApplyMimeHeader(CMimeEntity& entity, std::string_view header, bool digest, bool message) {
    CHeaderFields fields = ParseHeaderFields(header);
    std::string value;
    bool typed = FindHeaderField(fields, "Content-Type", value);
    // Only a digest part without the field is a message; one whose field names no media
    // type (empty, say) is text, as with any part.
    if (digest && !typed) {
        entity.type = "MESSAGE";
        entity.subtype = "RFC822";
    }
    if (typed) {
        CMimeParameters type(value);
        std::string media = type.MediaType();
        // A Content-Type whose media type comes out empty leaves type, subtype and params at their
        // defaults and hasContentType false.
        if (!media.empty()) {
            std::size_t slash = media.find('/');
            entity.type = UpperAscii(std::string_view(media).substr(0, slash));
            entity.subtype = UpperAscii(std::string_view(media).substr(slash + 1));
            entity.params = type.List();
            entity.hasContentType = true;
        }
    }
    // Runs after the type is settled, so any TEXT entity without a charset gets charset us-ascii,
    // including one with no Content-Type at all. The name is compared exactly, in lower case.
    if (entity.type == "TEXT") {
        bool hasCharset = false;
        for (const auto& p : entity.params)
            if (p.name == "charset") hasCharset = true;
        if (!hasCharset) {
            SMimeParameter charset;
            charset.name = "charset";
            charset.value = "us-ascii";
            entity.params.push_back(std::move(charset));
        }
    }
    // Each has flag is assigned the search result, so it is false when the field is missing.
    // Values are trimmed, except the encoding, which is cut to its value before any semicolon and
    // upper-cased.
    if ((entity.hasId = FindHeaderField(fields, "Content-ID", value))) entity.id = std::string(Trim(value));
    if ((entity.hasDescription = FindHeaderField(fields, "Content-Description", value)))
        entity.description = std::string(Trim(value));
    if ((entity.hasEncoding = FindHeaderField(fields, "Content-Transfer-Encoding", value)))
        entity.encoding = UpperAscii(ParseMimeValue(value).value);
    if ((entity.hasMd5 = FindHeaderField(fields, "Content-MD5", value))) entity.md5 = std::string(Trim(value));
    if ((entity.hasLanguage = FindHeaderField(fields, "Content-Language", value)))
        entity.language = std::string(Trim(value));
    if ((entity.hasLocation = FindHeaderField(fields, "Content-Location", value)))
        entity.location = std::string(Trim(value));
    if ((entity.hasDisposition = FindHeaderField(fields, "Content-Disposition", value)))
        entity.disposition = ParseMimeValue(value);
    // A disposition field whose value is empty counts as absent, so BODYSTRUCTURE shows NIL for
    // it.
    if (entity.hasDisposition && entity.disposition.value.empty()) entity.hasDisposition = false;

    // Only a message (the top, or one inside a message/rfc822 part) keeps its envelope fields.
    // They are moved out of the local list in header order, duplicates included, and MakeEnvelope
    // later takes the first of each name.
    if (!message) return;
    static const char* const kEnvelopeFields[] = {"Date", "Subject", "From", "Sender", "Reply-To", "To",
                                                  "Cc", "Bcc", "In-Reply-To", "Message-ID"};
    for (auto& field : fields)
        for (const char* name : kEnvelopeFields)
            if (EqualNoCase(field.first, name)) {
                entity.fields.push_back(std::move(field));
                break;
            }
}

// Example: 1.2.HEADER.FIELDS (FROM TO) gives path 1, 2, text HeaderFields and fields FROM and TO,
// while 1.2 alone gives text None. The parse is rejected for a part number of 0 or above 100000, a
// dot with nothing after it, or MIME with no part number.
bool ParseFetchSection(std::string_view text, CFetchSection& section) {
    section = CFetchSection();
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        unsigned long n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            n = n * 10 + static_cast<unsigned long>(text[pos++] - '0');
            // Checked after each digit, so n never grows past 100000 before it is stored as
            // unsigned.
            if (n > 100000) return false;
        }
        if (n == 0) return false;
        section.path.push_back(static_cast<unsigned>(n));
        if (pos == text.size()) return true;
        if (text[pos] != '.') return false;
        ++pos;
        if (pos == text.size()) return false;
    }
    std::string_view rest = text.substr(pos);
    if (rest.empty()) return true;
    auto starts = [&](std::string_view word) {
        return rest.size() >= word.size() && EqualNoCase(rest.substr(0, word.size()), word);
    };
    if (EqualNoCase(rest, "HEADER")) section.text = CFetchSection::EText::Header;
    else if (EqualNoCase(rest, "TEXT")) section.text = CFetchSection::EText::Text;
    else if (EqualNoCase(rest, "MIME")) {
        if (section.path.empty()) return false;
        section.text = CFetchSection::EText::Mime;
    } else if (starts("HEADER.FIELDS")) {
        // Drops the 13 bytes of HEADER.FIELDS, leaving for example .NOT (A) or a blank followed by
        // (A).
        rest.remove_prefix(13);
        section.text = CFetchSection::EText::HeaderFields;
        if (starts(".NOT")) {
            rest.remove_prefix(4);
            section.text = CFetchSection::EText::HeaderFieldsNot;
        }
        // After the keyword there must be exactly one blank and then a parenthesised list, with
        // the closing parenthesis last. The list is taken without the blank and both parentheses.
        if (rest.size() < 3 || rest[0] != ' ' || rest[1] != '(' || rest.back() != ')') return false;
        std::string_view list = rest.substr(2, rest.size() - 3);
        std::size_t i = 0;
        while (i < list.size()) {
            if (list[i] == ' ') {
                ++i;
                continue;
            }
            std::string name;
            // A name is either a quoted string, read with escapes, or an atom. An atom holding a
            // control byte, non-ASCII byte, colon, parenthesis or quote fails the whole section,
            // and so does an empty name such as two quotes.
            if (list[i] == '"') {
                name = ReadQuoted(list, i);
            } else {
                while (i < list.size() && list[i] != ' ') {
                    unsigned char c = static_cast<unsigned char>(list[i]);
                    if (c <= 0x20 || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == '"') return false;
                    name += list[i++];
                }
            }
            if (name.empty()) return false;
            section.fields.push_back(name);
        }
        // An empty list such as () is not allowed.
        if (section.fields.empty()) return false;
    } else {
        return false;
    }
    return true;
}

// Called while the current line's fate is pending. A continuation line keeps whatever the field
// before it decided.
void CHeaderFieldSelector::Decide() {
    // A line that begins with a blank continues the field before it.
    if (m_line[0] == ' ' || m_line[0] == '\t') {
        m_bDecided = true;
    } else {
        std::size_t colon = m_line.find(':');
        // With no colon seen yet, waits for more bytes until kMaxName bytes have gathered or the
        // line has ended. A line still without a colon is then dropped.
        if (colon == std::string::npos && m_line.size() < kMaxName && m_line.back() != '\n') return;
        m_bDecided = true;
        m_bTaking = false;
        if (colon != std::string::npos) {
            std::string_view name = Trim(std::string_view(m_line).substr(0, colon));
            bool listed = false;
            for (const std::string& field : m_names)
                if (EqualNoCase(field, name)) listed = true;
            // listed == wanted takes the listed names for HEADER.FIELDS and the unlisted ones for
            // HEADER.FIELDS.NOT.
            m_bTaking = listed == m_bWanted;
        }
    }
    // The bytes buffered while undecided go out in one piece. Put passes the rest of the line on
    // directly.
    if (m_bTaking) m_out.Put(m_line.data(), m_line.size());
    m_line.clear();
}

void CHeaderFieldSelector::Put(const char* data, std::size_t size) {
    // Whole header lines as stored, folding kept, in the mail's order; the names must match
    // exactly (ignoring case).
    for (std::size_t i = 0; i < size && !m_bDone;) {
        // Works on segments that end just after each LF or at the end of the piece. A line may
        // span many pieces, so m_line and the flags carry the state between calls.
        const char* lf = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
        std::size_t end = lf != nullptr ? static_cast<std::size_t>(lf - data) + 1 : size;
        if (m_bDecided) {
            if (m_bTaking) m_out.Put(data + i, end - i);
        } else {
            m_line.append(data + i, end - i);
            // The header's own empty line is not passed on; Finish writes CR LF in its place, and
            // everything after it is ignored.
            if (m_line == "\r\n" || m_line == "\n") {
                m_bDone = true;
                break;
            }
            // A lone CR may still be the start of the empty line.
            if (m_line != "\r") Decide();
        }
        // Only a real line end resets the decision, so each new line is judged afresh.
        if (lf != nullptr) {
            m_bDecided = false;
            m_line.clear();
        }
        i = end;
    }
}

// The result always ends with the CR LF from Finish, even when no field is taken.
std::string SelectHeaderFields(std::string_view header, const std::vector<std::string>& names, bool wanted) {
    std::string out;
    CStringSink sink(out);
    CHeaderFieldSelector selector(names, wanted, sink);
    selector.Put(header.data(), header.size());
    selector.Finish();
    return out;
}

// Serves reads from the view, and an offset past the end clamps to an empty range. put's request
// to stop is ignored here, because the scanner disregards any bytes once it is done.
CMessageStructure::CMessageStructure(std::string_view data)
    : CMessageStructure(
          [data](std::size_t offset, std::size_t length, const std::function<bool(const char*, std::size_t)>& put) {
              std::string_view range = data.substr(std::min(offset, data.size()), length);
              put(range.data(), range.size());
          },
          data.size()) {}

// The reader is asked once for all size bytes. The scanner fills m_root as pieces arrive and asks
// to stop once it is done, as after the top header with headerOnly.
CMessageStructure::CMessageStructure(CReader read, std::size_t size, bool headerOnly) : m_read(std::move(read)) {
    CMimeScanner scanner(m_root, headerOnly);
    m_read(0, size, [&](const char* data, std::size_t length) {
        scanner.Put(data, length);
        return !scanner.IsDone();
    });
    // Closes every entity still open at the last byte read, which sets each end and line count.
    // Without this call, open entities would keep their end at their start.
    scanner.Finish();
}

// Walks the part numbers from the top. Example: with a top multipart whose part 2 is
// message/rfc822 holding a multipart, 2.1 first takes part 2, then enters the embedded message and
// takes its part 1. For a mail that is not multipart, 1 names the top itself, and with no text it
// yields only the body.
CSectionData CMessageStructure::GetSection(const CFetchSection& section) const {
    CSectionData result;
    // The entity the numbers lead to, and whether it is a message (the top or the message
    // inside a message/rfc822 part) or a body part.
    const CMimeEntity* entity = &m_root;
    bool isMessage = true;
    for (unsigned n : section.path) {
        const CMimeEntity* container = entity;
        if (!isMessage && entity->IsMessage() && entity->message) container = entity->message.get();
        else if (!isMessage && !entity->IsMultipart()) return result;  // a leaf has no parts
        if (container->IsMultipart()) {
            // Numbers start at 1, which ParseFetchSection guarantees by rejecting 0.
            if (n > container->parts.size()) return result;
            entity = &container->parts[n - 1];
        } else {
            // A message that is not multipart has one part: its body.
            if (n != 1) return result;
            // Inside a non-multipart message/rfc822 part, 1 names the embedded message, so that
            // message's body is what gets served.
            entity = container;
        }
        isMessage = false;
    }
    // HEADER, HEADER.FIELDS and TEXT after a part number name the message inside a
    // message/rfc822 part.
    const CMimeEntity* message = entity;
    bool messageText = section.text == CFetchSection::EText::Header ||
                       section.text == CFetchSection::EText::HeaderFields ||
                       section.text == CFetchSection::EText::HeaderFieldsNot ||
                       section.text == CFetchSection::EText::Text;
    // At the top, the message is the root itself. After part numbers, the part must be
    // message/rfc822 with its embedded entity, or nothing exists. MIME is not among these and
    // names the part's own header.
    if (messageText && !isMessage) {
        if (!entity->IsMessage() || !entity->message) return result;
        message = entity->message.get();
    }
    result.exists = true;
    switch (section.text) {
    case CFetchSection::EText::None:
        // The top with no text is the whole mail; a part with no text is its body without its own
        // MIME header.
        if (isMessage) {
            result.offset = entity->start;
            result.length = entity->end - entity->start;
        } else {
            result.offset = entity->bodyStart;
            result.length = entity->end - entity->bodyStart;
        }
        break;
    case CFetchSection::EText::Header:
    // Header ranges include the empty line that ends them, since bodyStart lies after it.
    case CFetchSection::EText::Mime:
        result.offset = message->start;
        result.length = message->bodyStart - message->start;
        break;
    case CFetchSection::EText::Text:
        result.offset = message->bodyStart;
        result.length = message->end - message->bodyStart;
        break;
    case CFetchSection::EText::HeaderFields:
    case CFetchSection::EText::HeaderFieldsNot:
        // The caller selects the lines as it reads them.
        result.offset = message->start;
        result.length = message->bodyStart - message->start;
        break;
    }
    return result;
}

// Fields go out in ENVELOPE order. Sender and Reply-To fall back to From when they are missing or
// parse to no address, and a missing field is NIL. Values are as stored after the colon, and only
// Message-ID is trimmed. The fields come from message.fields, which ApplyMimeHeader fills only for
// messages.
std::string CMessageStructure::MakeEnvelope(const CMimeEntity& message) const {
    const CHeaderFields& fields = message.fields;
    std::string out = "(";
    std::string value;
    // Both helpers share value and use it right after each search, so each call overwrites it.
    auto nstring = [&](const char* name) {
        bool present = FindHeaderField(fields, name, value);
        AppendIMAP4NString(out, present ? std::string_view(value) : std::string_view(), present);
        out += ' ';
    };
    auto addresses = [&](const char* name, const char* fallback) {
        std::vector<CEnvelopeAddress> list;
        if (FindHeaderField(fields, name, value)) list = ParseAddressList(value);
        if (list.empty() && fallback && FindHeaderField(fields, fallback, value)) list = ParseAddressList(value);
        AppendAddressList(out, list);
        out += ' ';
    };
    nstring("Date");
    nstring("Subject");
    addresses("From", nullptr);
    addresses("Sender", "From");
    addresses("Reply-To", "From");
    addresses("To", nullptr);
    addresses("Cc", nullptr);
    addresses("Bcc", nullptr);
    nstring("In-Reply-To");
    bool present = FindHeaderField(fields, "Message-ID", value);
    AppendIMAP4NString(out, present ? std::string_view(Trim(value)) : std::string_view(), present);
    out += ')';
    return out;
}

// The extension fields every body part ends with: disposition, language, location.
static void AppendDispositionLanguageLocation(std::string& out, const CMimeEntity& entity) {
    // Begins with its own blank, so callers append it straight after the previous field. The
    // disposition type is upper-cased.
    out += ' ';
    if (entity.hasDisposition) {
        out += '(';
        AppendIMAP4String(out, UpperAscii(entity.disposition.value));
        out += ' ';
        AppendParams(out, entity.disposition.params);
        out += ')';
    } else {
        out += "NIL";
    }
    out += ' ';
    AppendIMAP4NString(out, entity.language, entity.hasLanguage);
    out += ' ';
    AppendIMAP4NString(out, entity.location, entity.hasLocation);
}

// Recurses down parts and embedded messages. A multipart lists its parts back to back, then its
// subtype and, when extensible, its parameters, disposition, language and location, with no MD5. A
// leaf gives type, subtype, parameters, id, description, encoding and body size. Example: a mail
// with no Content-Type comes out as TEXT, PLAIN, parameter CHARSET us-ascii, NIL id and
// description, 7BIT, then size and line count.
std::string CMessageStructure::MakeBodyStructure(const CMimeEntity& entity, bool extensible) const {
    std::string out = "(";
    if (entity.IsMultipart() && !entity.parts.empty()) {
        for (const CMimeEntity& part : entity.parts) out += MakeBodyStructure(part, extensible);
        out += ' ';
        AppendIMAP4String(out, entity.subtype);
        if (extensible) {
            out += ' ';
            AppendParams(out, entity.params);
            AppendDispositionLanguageLocation(out, entity);
        }
        out += ')';
        return out;
    }
    // A multipart without parts is described as the text it is.
    bool emptyMultipart = entity.IsMultipart();
    AppendIMAP4String(out, emptyMultipart ? "TEXT" : entity.type);
    out += ' ';
    AppendIMAP4String(out, emptyMultipart ? "PLAIN" : entity.subtype);
    out += ' ';
    AppendParams(out, entity.params);
    out += ' ';
    AppendIMAP4NString(out, entity.id, entity.hasId);
    out += ' ';
    AppendIMAP4NString(out, entity.description, entity.hasDescription);
    out += ' ';
    // An encoding field whose value is empty also falls back to 7BIT.
    AppendIMAP4String(out, entity.hasEncoding && !entity.encoding.empty() ? entity.encoding : std::string("7BIT"));
    out += ' ';
    // The size counts stored bytes from bodyStart to end, so line ends count as the mail file
    // holds them.
    AppendNumber(out, entity.end - entity.bodyStart);
    // A message part gets its envelope, inner structure and lines only when the scanner created
    // its embedded entity. At the depth limit it has none, so it is written like a basic part,
    // without lines.
    if (entity.IsMessage() && entity.message && !emptyMultipart) {
        out += ' ';
        out += MakeEnvelope(*entity.message);
        out += ' ';
        out += MakeBodyStructure(*entity.message, extensible);
        out += ' ';
        AppendNumber(out, entity.lines);
    } else if (entity.type == "TEXT" || emptyMultipart) {
        out += ' ';
        AppendNumber(out, entity.lines);
    }
    if (extensible) {
        out += ' ';
        // Leaves put MD5 before the shared disposition, language and location fields; multiparts
        // have no MD5.
        AppendIMAP4NString(out, entity.md5, entity.hasMd5);
        AppendDispositionLanguageLocation(out, entity);
    }
    out += ')';
    return out;
}


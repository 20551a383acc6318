// FETCH data items (RFC 3501, fetch-att).
#include "corvelle/IMAP4FetchItems.h"

#include <strings.h>

namespace {

bool Is(const std::string& text, const char* word) { return strcasecmp(text.c_str(), word) == 0; }

bool ReadNumber(const std::string& text, std::size_t& pos, std::size_t& value) {
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // An eleventh digit is refused, so value cannot overflow, and anything above 0xFFFFFFFF
        // also fails.
        if (pos - start >= 10) return false;
        value = value * 10 + static_cast<std::size_t>(text[pos++] - '0');
    }
    return pos > start && value <= 0xFFFFFFFFu;
}

bool ParseItem(const std::string& text, std::vector<CFetchItem>& items) {
    using EKind = CFetchItem::EKind;
    CFetchItem item;
    static const struct {
        const char* name;
        EKind kind;
    } kSimple[] = {{"UID", EKind::Uid},
                   {"FLAGS", EKind::Flags},
                   {"INTERNALDATE", EKind::InternalDate},
                   {"RFC822.SIZE", EKind::Size},
                   {"ENVELOPE", EKind::Envelope},
                   {"BODYSTRUCTURE", EKind::BodyStructure},
                   {"BODY", EKind::Body},
                   {"RFC822", EKind::Rfc822},
                   {"RFC822.HEADER", EKind::Rfc822Header},
                   {"RFC822.TEXT", EKind::Rfc822Text}};
    // Names are compared against the whole item text, so "BODY" alone is the plain BODY item, and
    // "BODY[...]" is handled further down.
    for (const auto& simple : kSimple)
        if (Is(text, simple.name)) {
            item.kind = simple.kind;
            // RFC822.HEADER is treated as a peek of the header section, while RFC822.TEXT gets the
            // text section without peek.
            if (item.kind == EKind::Rfc822Header) {
                item.section.text = CFetchSection::EText::Header;
                item.peek = true;
            } else if (item.kind == EKind::Rfc822Text) {
                item.section.text = CFetchSection::EText::Text;
            }
            items.push_back(item);
            return true;
        }
    std::size_t open;
    // open is the index of '[': 4 in "BODY[" and 9 in "BODY.PEEK[".
    if (text.size() > 5 && strncasecmp(text.c_str(), "BODY[", 5) == 0) {
        open = 4;
    } else if (text.size() > 10 && strncasecmp(text.c_str(), "BODY.PEEK[", 10) == 0) {
        open = 9;
        item.peek = true;
    } else {
        return false;
    }
    item.kind = EKind::Section;
    // The last ']' closes the section, so brackets inside the section text stay part of it.
    std::size_t close = text.rfind(']');
    if (close == std::string::npos || close < open) return false;
    // For "BODY.PEEK[HEADER]<0.100>", open is 9 and close is 16, which gives the section "HEADER",
    // a start of 0 and a count of 100.
    item.sectionText = text.substr(open + 1, close - open - 1);
    if (!ParseFetchSection(item.sectionText, item.section)) return false;
    std::size_t pos = close + 1;
    if (pos < text.size()) {
        // <origin.octets>
        if (text[pos++] != '<') return false;
        if (!ReadNumber(text, pos, item.start) || pos >= text.size() || text[pos++] != '.') return false;
        // A partial count of 0 is refused; the '>' must be the last character.
        if (!ReadNumber(text, pos, item.count) || item.count == 0) return false;
        if (pos + 1 != text.size() || text[pos] != '>') return false;
        item.partial = true;
    }
    items.push_back(item);
    return true;
}

}  // namespace

bool ParseFetchItems(const CIMAP4Token& token, std::vector<CFetchItem>& items) {
    items.clear();
    const std::string& text = token.text;
    if (token.kind == EIMAP4TokenKind::Atom) {
        const char* macro = nullptr;
        if (Is(text, "ALL")) macro = "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE";
        else if (Is(text, "FAST")) macro = "FLAGS INTERNALDATE RFC822.SIZE";
        else if (Is(text, "FULL")) macro = "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY";
        // A macro is expanded by parsing its item words as a list, so it produces exactly the
        // items the list would.
        if (macro) return ParseFetchItems(CIMAP4Token{EIMAP4TokenKind::List, macro}, items);
        return ParseItem(text, items);
    }
    if (token.kind != EIMAP4TokenKind::List) return false;
    // Items are separated by blanks outside brackets and quoted strings.
    std::size_t pos = 0;
    // Blanks inside brackets or quotes do not split the items, so "BODY[HEADER.FIELDS (FROM TO)]"
    // stays one item.
    while (pos < text.size()) {
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        std::size_t start = pos;
        int depth = 0;
        bool quoted = false;
        while (pos < text.size()) {
            char c = text[pos];
            if (quoted) {
                // Inside quotes a backslash also skips the character after it, so an escaped quote
                // does not end the string.
                if (c == '\\') ++pos;
                else if (c == '"') quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                --depth;
            } else if (c == ' ' && depth == 0) {
                break;
            }
            ++pos;
        }
        if (!ParseItem(text.substr(start, pos - start), items)) return false;
    }
    // An empty or all-blank list holds no item and is refused.
    return !items.empty();
}

// The one reader of MIME header values with parameters (RFC 2045, RFC 2231).
#include "common/MimeParameters.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>

namespace {

// A section number above this is no continuation a mail program writes.
constexpr unsigned kMaxSection = 999;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerOf(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Lower(c);
    return out;
}

std::string_view TrimmedOf(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Past a comment "( ... )" with nesting and quoted pairs; pos at "(". An unclosed one runs
// to the end.
std::size_t SkipComment(std::string_view s, std::size_t pos) {
    int depth = 0;
    for (; pos < s.size(); ++pos) {
        if (s[pos] == '\\') ++pos;
        else if (s[pos] == '(') ++depth;
        else if (s[pos] == ')' && --depth == 0) return pos + 1;
    }
    return s.size();
}

// Past blanks, folds and comments.
std::size_t SkipSpace(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        if (IsBlank(s[pos])) ++pos;
        else if (s[pos] == '(') pos = SkipComment(s, pos);
        else break;
    }
    return pos;
}

// The text up to the next ";" (or the end) outside comments, the comments and the line
// ends of folds taken out; pos moved to that ";".
std::string ReadUnquoted(std::string_view s, std::size_t& pos) {
    std::string out;
    while (pos < s.size() && s[pos] != ';') {
        if (s[pos] == '(') {
            pos = SkipComment(s, pos);
            continue;
        }
        if (s[pos] != '\r' && s[pos] != '\n') out += s[pos];
        ++pos;
    }
    return std::string(TrimmedOf(out));
}

// A quoted string's content with its quoted pairs read and the line ends of folds taken
// out; pos at the opening quote, moved past the closing one. Nothing when it is not closed.
std::optional<std::string> ReadQuoted(std::string_view s, std::size_t& pos) {
    std::string out;
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c == '\\' && pos + 1 < s.size()) c = s[++pos];
        else if (c == '\r' || c == '\n') continue;
        out += c;
    }
    return std::nullopt;
}

// Past the rest of a parameter that does not read: to the next ";" outside quoted strings
// and comments.
std::size_t SkipPiece(std::string_view s, std::size_t pos) {
    while (pos < s.size() && s[pos] != ';') {
        if (s[pos] == '(') {
            pos = SkipComment(s, pos);
        } else if (s[pos] == '"') {
            if (!ReadQuoted(s, pos)) return s.size();
        } else {
            ++pos;
        }
    }
    return pos;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes %xx stands for in text; nothing for a "%" without two hex digits.
std::optional<std::string> PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
        int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
        if (low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// One "name=value" as written.
struct SPiece {
    std::string base;      // the name without its RFC 2231 marks, lower case
    int section = -1;      // the continuation number, -1 for none
    bool star = false;     // the value is %xx encoded (the name ends in "*")
    bool reads = true;     // the value was read whole
    std::string value;     // unquoted
};

// The RFC 2231 marks of a name: "name", "name*", "name*N", "name*N*". False for a name
// with other stars or a section number with a leading zero or out of range.
bool SplitName(std::string_view name, SPiece& piece) {
    std::size_t star = name.find('*');
    piece.base = LowerOf(name.substr(0, star));
    if (star == std::string_view::npos) return true;
    std::string_view marks = name.substr(star + 1);
    if (!marks.empty() && marks.back() == '*') {
        piece.star = true;
        marks.remove_suffix(1);
    } else if (marks.empty()) {
        piece.star = true;
        return true;
    }
    if (marks.empty() || marks.size() > 3 || (marks.size() > 1 && marks[0] == '0')) return false;
    unsigned number = 0;
    for (char c : marks) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > kMaxSection) return false;
    piece.section = static_cast<int>(number);
    return true;
}

// The pieces of one parameter name, in the order written.
struct SGroup {
    std::vector<const SPiece*> plain;     // "name="
    std::vector<const SPiece*> extended;  // "name*=", "name*N=", "name*N*="
};

// The plain form: the first one written.
std::optional<SMimeParameter> JoinPlain(const SGroup& group) {
    const SPiece& first = *group.plain.front();
    if (!first.reads) return std::nullopt;
    SMimeParameter out;
    out.name = first.base;
    out.value = first.value;
    return out;
}

// The RFC 2231 form: "name*" alone (its first spelling), or sections 0 to n - 1 each once
// in any order; the first piece carries charset'language' when it is encoded.
std::optional<SMimeParameter> JoinExtended(const SGroup& group) {
    std::vector<const SPiece*> pieces = group.extended;
    bool sections = pieces.front()->section >= 0;
    for (const SPiece* piece : pieces)
        if (!piece->reads || (piece->section >= 0) != sections) return std::nullopt;
    if (!sections) pieces.resize(1);
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const SPiece* a, const SPiece* b) { return a->section < b->section; });
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (sections && pieces[i]->section != static_cast<int>(i)) return std::nullopt;
    SMimeParameter out;
    out.name = pieces.front()->base;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view text = pieces[i]->value;
        if (!pieces[i]->star) {
            out.value += text;
            continue;
        }
        if (i == 0) {
            std::size_t first = text.find('\''), second = first == std::string_view::npos ? first : text.find('\'', first + 1);
            if (second == std::string_view::npos) return std::nullopt;
            out.extended = true;
            out.charset = std::string(text.substr(0, first));
            out.language = std::string(text.substr(first + 1, second - first - 1));
            text.remove_prefix(second + 1);
        }
        std::optional<std::string> bytes = PercentDecoded(text);
        if (!bytes) return std::nullopt;
        out.value += *bytes;
    }
    return out;
}

}  // namespace

CMimeParameters::CMimeParameters(std::string_view text) {
    std::size_t pos = 0;
    m_value = ReadUnquoted(text, pos);
    std::vector<SPiece> pieces;
    while (pos < text.size()) {
        pos = SkipSpace(text, pos + 1);  // past the ";"
        std::size_t nameStart = pos;
        while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != '=' && text[pos] != ';' && text[pos] != '(' &&
               text[pos] != '"')
            ++pos;
        std::string_view name = text.substr(nameStart, pos - nameStart);
        pos = SkipSpace(text, pos);
        SPiece piece;
        if (name.empty() || pos >= text.size() || text[pos] != '=' || !SplitName(name, piece)) {
            pos = SkipPiece(text, pos);
            continue;
        }
        pos = SkipSpace(text, pos + 1);
        if (pos < text.size() && text[pos] == '"') {
            std::optional<std::string> quoted = ReadQuoted(text, pos);
            piece.reads = quoted.has_value();
            if (quoted) piece.value = std::move(*quoted);
            // Only blanks and comments may follow the closing quote.
            pos = SkipSpace(text, pos);
            if (pos < text.size() && text[pos] != ';') {
                piece.reads = false;
                pos = SkipPiece(text, pos);
            }
        } else {
            piece.value = ReadUnquoted(text, pos);
        }
        pieces.push_back(std::move(piece));
    }

    // The pieces by name, in the order of first appearance.
    std::vector<SGroup> groups;
    std::unordered_map<std::string_view, std::size_t> index;
    for (const SPiece& piece : pieces) {
        auto [it, added] = index.try_emplace(piece.base, groups.size());
        if (added) groups.emplace_back();
        SGroup& group = groups[it->second];
        (piece.section < 0 && !piece.star ? group.plain : group.extended).push_back(&piece);
    }
    for (const SGroup& group : groups) {
        std::optional<SMimeParameter> parameter = group.plain.empty() ? JoinExtended(group) : JoinPlain(group);
        if (parameter) m_params.push_back(std::move(*parameter));
    }
}

std::string CMimeParameters::MediaType() const {
    std::size_t slash = m_value.find('/');
    if (slash == std::string::npos) return std::string();
    std::string_view type = TrimmedOf(std::string_view(m_value).substr(0, slash));
    std::string_view subtype = TrimmedOf(std::string_view(m_value).substr(slash + 1));
    if (type.empty() || subtype.empty()) return std::string();
    return LowerOf(type) + "/" + LowerOf(subtype);
}

const SMimeParameter* CMimeParameters::Find(std::string_view name) const {
    std::string key = LowerOf(name);
    for (const SMimeParameter& parameter : m_params)
        if (parameter.name == key) return &parameter;
    return nullptr;
}

std::string EncodeExtendedValue(const SMimeParameter& parameter) {
    static constexpr std::string_view kSpecials = "*'%()<>@,;:\\\"/[]?=";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = parameter.charset + "'" + parameter.language + "'";
    for (char c : parameter.value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte < 0x7f && kSpecials.find(c) == std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

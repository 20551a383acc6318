// The reader of FETCH responses.
#include "collect/IMAP4FetchItems.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "collect/MailClientSocket.h"

namespace {

class CFetchReader {
public:
    CFetchReader(const std::string& text, std::size_t literals) : m_text(text), m_nLiterals(literals) {}

    bool Read(unsigned& number, std::vector<CIMAP4FetchItem>& items) {
        // A line that does not start with "* " is no untagged response, so false is returned
        // rather than an error.
        if (m_text.compare(0, 2, "* ") != 0) return false;
        m_nAt = 2;
        std::size_t digits = m_nAt;
        while (m_nAt < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_nAt]))) ++m_nAt;
        // At most ten digits are taken, so the stoull below cannot overflow; "* FETCH" with no
        // digits also returns false.
        if (m_nAt == digits || m_nAt - digits > 10) return false;
        unsigned long long value = std::stoull(m_text.substr(digits, m_nAt - digits));
        // " FETCH" is matched before any Fail, so other untagged responses such as "* 5 EXISTS"
        // return false instead of throwing.
        if (strncasecmp(m_text.c_str() + m_nAt, " FETCH", 6) != 0) return false;
        m_nAt += 6;
        // Only now is the response known to be a FETCH response, so a number of 0 or above
        // 4294967295 raises rather than returns false.
        if (value == 0 || value > 0xffffffffull) Fail("a FETCH response without a message number");
        number = static_cast<unsigned>(value);
        if (!Take(' ') || !Take('(')) Fail("a FETCH response without its list of items");
        // Each round reads one "name value" pair; the closing parenthesis may come before the
        // first item, so "()" yields no items.
        for (bool first = true;; first = false) {
            if (Take(')')) break;
            if (!first && !Take(' ')) Fail("FETCH items not separated by a blank");
            CIMAP4FetchItem item;
            item.name = Name();
            // Two UIDs or two bodies: which one is the mail's cannot be told.
            if (FindFetchItem(items, item.name.c_str()) != nullptr) Fail("an item named twice");
            if (!Take(' ')) Fail("a FETCH item without a value");
            Value(item);
            items.push_back(std::move(item));
        }
        // The response must end right after its list, and every literal the caller counted must
        // have been taken by an item, or the items and literals would be out of step.
        if (!LineEndsHere() || m_nLiteral != m_nLiterals) Fail("text after the end of a FETCH response");
        return true;
    }

private:
    [[noreturn]] void Fail(const char* what) const {
        throw CProtocolError(std::string("the server sent a malformed FETCH response (") + what + "): \"" +
                             PrintableReply(m_text) + "\"");
    }

    // Consumes c only when it is the next byte; a position at the end of the text never matches.
    bool Take(char c) {
        if (m_nAt < m_text.size() && m_text[m_nAt] == c) {
            ++m_nAt;
            return true;
        }
        return false;
    }

    // Past the end it gives 0, which every caller treats as the end of the text.
    char Peek() const { return m_nAt < m_text.size() ? m_text[m_nAt] : 0; }

    // The line ends at this point: CR LF, or a bare LF.
    bool LineEndsHere() {
        if (m_text.compare(m_nAt, 2, "\r\n") == 0) m_nAt += 2;
        else if (!Take('\n')) return false;
        return true;
    }

    static bool IsAtomByte(char c) {
        // Control bytes, blank, DEL and the listed specials end an atom; '[' passes here, and
        // Name() stops at it itself.
        return c > ' ' && c < 0x7f && !std::strchr("(){\"%*\\]", c);
    }

    // An item name: an atom with an optional "[section]" and "<partial>" after it.
    std::string Name() {
        std::size_t start = m_nAt;
        while (IsAtomByte(Peek()) && Peek() != '[') ++m_nAt;
        if (m_nAt == start) Fail("an empty item name");
        if (Take('[')) {
            while (Peek() != ']') {
                if (Peek() == 0 || Peek() == '\r' || Peek() == '\n') Fail("an unfinished section");
                ++m_nAt;
            }
            // Steps over the ']' the loop stopped at.
            ++m_nAt;
            if (Take('<')) {
                std::size_t digits = m_nAt;
                while (std::isdigit(static_cast<unsigned char>(Peek()))) ++m_nAt;
                if (m_nAt == digits || !Take('>')) Fail("a malformed partial");
            }
        }
        std::string name = m_text.substr(start, m_nAt - start);
        // Section and partial are upper-cased too, so "body[text]<0>" becomes "BODY[TEXT]<0>", the
        // form FindFetchItem compares against.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }

    // "{size}" (or "{size+}") and its line end; the literal's number in the response.
    int Literal() {
        ++m_nAt;
        std::size_t digits = m_nAt;
        while (std::isdigit(static_cast<unsigned char>(Peek()))) ++m_nAt;
        if (m_nAt == digits) Fail("a literal without its size");
        // The non-synchronising form "{size+}" is accepted.
        Take('+');
        // The literal's bytes are not in the text, so its "{size}" must close its line.
        if (!Take('}') || !LineEndsHere()) Fail("a literal not at the end of its line");
        if (m_nLiteral >= m_nLiterals) Fail("more literals than were read");
        // The literals are numbered 0, 1, 2 in the order they appear in the response.
        return static_cast<int>(m_nLiteral++);
    }

    void Quoted(std::string& out) {
        ++m_nAt;
        for (;;) {
            char c = Peek();
            if (c == 0 || c == '\r' || c == '\n') Fail("an unfinished quoted string");
            ++m_nAt;
            // Only an unescaped quote ends the string.
            if (c == '"') return;
            if (c == '\\') {
                c = Peek();
                // Only "\\" and "\"" are escapes; "a\"b" yields a"b.
                if (c != '\\' && c != '"') Fail("a bad escape in a quoted string");
                ++m_nAt;
            }
            out += c;
        }
    }

    // A parenthesised list as sent (literals inside it stand as "{size}").
    void List(std::string& out) {
        std::size_t start = m_nAt;
        int depth = 0;
        do {
            char c = Peek();
            if (c == '(') {
                ++depth;
                ++m_nAt;
            } else if (c == ')') {
                --depth;
                ++m_nAt;
            } else if (c == '"') {
                std::string ignored;
                Quoted(ignored);
            } else if (c == '{') {
                // A literal inside the list still takes its number, so later literals keep theirs.
                Literal();
            } else if (c == 0 || c == '\r' || c == '\n') {
                Fail("an unfinished list");
            } else {
                ++m_nAt;
            }
        } while (depth > 0);
        out = m_text.substr(start, m_nAt - start);
    }

    void Value(CIMAP4FetchItem& item) {
        char c = Peek();
        if (c == '"') {
            item.quoted = true;
            Quoted(item.value);
        } else if (c == '{') {
            item.literal = Literal();
        } else if (c == '(') {
            List(item.value);
        } else {
            std::size_t start = m_nAt;
            while (IsAtomByte(Peek()) || Peek() == '\\' || Peek() == ']') ++m_nAt;
            if (m_nAt == start) Fail("an item without a value");
            item.value = m_text.substr(start, m_nAt - start);
        }
    }

    const std::string& m_text;
    std::size_t m_nLiterals;
    std::size_t m_nLiteral = 0;
    std::size_t m_nAt = 0;
};

}  // namespace

bool ReadFetchItems(const std::string& text, std::size_t literals, unsigned& number,
                    std::vector<CIMAP4FetchItem>& items) {
    // Cleared first, so no items of an earlier call stay even when false is returned.
    items.clear();
    return CFetchReader(text, literals).Read(number, items);
}

const CIMAP4FetchItem* FindFetchItem(const std::vector<CIMAP4FetchItem>& items, const char* name) {
    for (const CIMAP4FetchItem& item : items)
        if (item.name == name) return &item;
    return nullptr;
}

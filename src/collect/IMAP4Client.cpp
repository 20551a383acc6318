// IMAP4 client commands.
#include "collect/IMAP4Client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "collect/IMAP4FetchItems.h"
#include "common/Encoding.h"

namespace {

// Progress hook handed to the literal readers while a mail downloads; the flush makes each dot
// appear at once instead of waiting for a line end.
void PrintDot() {
    std::fputc('.', stdout);
    std::fflush(stdout);
}

// Upper-cases a copy byte by byte; the unsigned char cast keeps toupper defined for bytes above
// 0x7f. Keywords, flags and status words are compared through it so that case does not matter.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The literal size announced at the end of a response line ("{123}" or "{123+}" before
// CR LF); false when the line ends otherwise. *valid is false for a malformed or too
// large size.
bool FindLiteral(std::string_view text, std::size_t& size, bool* valid) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // After the line end is trimmed, the marker must be the very last thing on the line: "W001 OK
    // {5}" announces a literal, "{5} x" does not.
    if (text.empty() || text.back() != '}') return false;
    std::size_t open = text.rfind('{');
    if (open == std::string::npos) return false;
    // Takes what lies between the braces; for "{123+}" this is "123+", and the trailing plus is
    // dropped next so both forms give 123.
    std::string digits(text.substr(open + 1, text.size() - open - 2));
    if (!digits.empty() && digits.back() == '+') digits.pop_back();
    *valid = !digits.empty() && digits.size() <= 10 &&
             std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Returning true with *valid false tells the caller that a literal was announced but cannot be
    // read, which it turns into an error instead of treating the line as complete.
    if (!*valid) return true;
    // At most ten digits cannot overflow strtoull, so the only bound left to check is kMaxLiteral.
    unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    *valid = value <= CIMAP4Client::kMaxLiteral;
    size = static_cast<std::size_t>(value);
    return true;
}

// A number item's value; 0 for anything that is not a number from 1 to 4294967295.
unsigned NumberOf(const std::string& value) {
    // Ten digits are enough for 4294967295 and keep strtoull well inside its range; a sign, blank
    // or empty string gives 0, which callers read as no number.
    if (value.empty() || value.size() > 10 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    unsigned long long number = std::strtoull(value.c_str(), nullptr, 10);
    // "4294967296" passes the digit test but maps to 0 here, as does "0" itself, so 0 never stands
    // for a real value.
    return number > 0xffffffffull ? 0 : static_cast<unsigned>(number);
}

// A flag list such as "(\Seen \Deleted)" holds the flag (upper case) as one of its words.
bool HasFlag(const std::string& list, const char* flag) {
    // Upper-casing the list lets "\Deleted" and "\DELETED" match; the flag passed in must
    // therefore already be upper case.
    std::string words = Upper(list);
    // Parentheses become blanks so the first and last flags are bounded like the others: "(\Seen
    // \Deleted)" becomes " \SEEN \DELETED ".
    for (char& c : words)
        if (c == '(' || c == ')') c = ' ';
    std::size_t length = std::strlen(flag);
    // Each hit must start and end at a blank or at the string's edge; "\DELETEDX" contains
    // "\DELETED" but fails that test, and the search resumes one position later.
    for (std::size_t at = words.find(flag); at != std::string::npos; at = words.find(flag, at + 1))
        if ((at == 0 || words[at - 1] == ' ') && (at + length == words.size() || words[at + length] == ' '))
            return true;
    return false;
}

// The status word at `at` (upper case) when a blank or the line end follows it; empty
// otherwise ("OKAY" is no "OK").
std::string StatusWord(const std::string& text, std::size_t at) {
    // Scans letters from at: "OK [UIDNEXT 5]" yields "OK", while "OK[" yields empty because '[' is
    // neither a blank nor a line end.
    std::size_t end = at;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    if (end < text.size() && text[end] != ' ' && text[end] != '\r' && text[end] != '\n') return std::string();
    return Upper(text.substr(at, end - at));
}

// "* <n> <word>" (EXISTS, EXPUNGE) and its number.
bool NumberedResponse(const std::string& text, const char* word, unsigned& number) {
    // For "* 12 EXISTS" the number runs from index 2 to the next blank, the word after it must be
    // the given one in any case, and 12 is stored.
    if (text.compare(0, 2, "* ") != 0) return false;
    std::size_t end = text.find(' ', 2);
    if (end == std::string::npos || StatusWord(text, end + 1) != word) return false;
    number = NumberOf(text.substr(2, end - 2));
    // NumberOf gives 0 both for a bad number and for "0", so the text "0" is checked on its own:
    // "* 0 EXISTS" is accepted with 0, "* x EXISTS" is not.
    return number > 0 || text.compare(2, end - 2, "0") == 0;
}

// An RFC822.SIZE value; -1 for anything that is no number.
long long SizeOf(const std::string& value) {
    // Eighteen digits stay below the largest long long, so strtoll cannot overflow; an empty or
    // signed value gives -1.
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::strtoll(value.c_str(), nullptr, 10);
}

// Longest UID set of one UID EXPUNGE: command lines stay well within what servers take.
constexpr std::size_t kMaxUidSetText = 4000;

// Reads the decimal number right after word, e.g. 4021 from "... [UIDNEXT 4021] ..."; 0 when word
// is absent.
unsigned NumberAfter(const std::string& text, const char* word) {
    std::size_t pos = text.find(word);
    if (pos == std::string::npos) return 0;
    return static_cast<unsigned>(std::strtoul(text.c_str() + pos + std::strlen(word), nullptr, 10));
}

}  // namespace

// A stamp has text only once its size is set (not the -1 default) and its date is non-empty, so
// the result can be written as one line and read back by Read unchanged.
std::string CIMAP4MailStamp::Text() const {
    // A one-digit day may begin with a blank; the line's end would lose a blank there.
    if (size < 0 || date.empty() || date.back() == ' ') return std::string();
    // Control bytes, DEL, 8-bit bytes and '#' in the date each give an empty text.
    for (unsigned char c : date)
        if (c < 0x20 || c >= 0x7f || c == '#') return std::string();
    return std::to_string(size) + " " + date;
}

// Splits at the first blank only, so "1234 <date with blanks>" gives size 1234 and keeps every
// later blank in the date.
bool CIMAP4MailStamp::Read(const std::string& text) {
    std::size_t blank = text.find(' ');
    if (blank == std::string::npos) return false;
    long long value = SizeOf(text.substr(0, blank));
    if (value < 0) return false;
    size = value;
    date = text.substr(blank + 1);
    // Checking through Text() accepts only what Text() could have written; on failure size and
    // date have already been overwritten.
    return !Text().empty();
}

// Any CR, LF, NUL or byte of 0x80 and above sends the raw value as a literal; everything else is
// quoted.
CIMAP4Client::Argument CIMAP4Client::QuotedOrLiteral(const std::string& value) {
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == 0 || c >= 0x80) return Argument{value, true};
    std::string quoted = "\"";
    for (char c : value) {
        // Inside a quoted string only the double quote and the backslash need a backslash before
        // them: a"b becomes "a\"b".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return Argument{quoted, false};
}

// The counter is padded to at least three digits, so tags run W000 to W999 and then W1000 on; the
// 16-byte buffer holds any int.
std::string CIMAP4Client::NextTag() {
    char tag[16];
    std::snprintf(tag, sizeof tag, "W%03d", m_nTag++);
    return tag;
}

bool CIMAP4Client::HasCapability(const char* name) const {
    // An exact comparison, so case matters here: "AUTH=PLAIN" matches only as the server spelled
    // it.
    return std::find(m_capabilities.begin(), m_capabilities.end(), name) != m_capabilities.end();
}

// Words from an untagged CAPABILITY response or from a "[CAPABILITY ...]" response code on any
// line are added to those already known; none are removed.
void CIMAP4Client::TakeCapabilities(const std::string& text) {
    std::string words;
    // This prefix is compared without case, while the response-code form below needs an upper-case
    // "CAPABILITY ".
    if (strncasecmp(text.c_str(), "* CAPABILITY ", 13) == 0) {
        // The answer to CAPABILITY.
        words = text.substr(13);
        while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
    } else {
        // Only the first bracket pair of the line is looked at.
        std::size_t open = text.find('[');
        if (open == std::string::npos) return;
        std::size_t close = text.find(']', open);
        if (close == std::string::npos) return;
        std::string code = text.substr(open + 1, close - open - 1);
        if (code.compare(0, 11, "CAPABILITY ") != 0) return;
        words = code.substr(11);
    }
    // Splits on single blanks; runs of blanks give empty words, which are skipped like duplicates.
    std::size_t pos = 0;
    while (pos < words.size()) {
        std::size_t blank = words.find(' ', pos);
        if (blank == std::string::npos) blank = words.size();
        std::string word = words.substr(pos, blank - pos);
        if (!word.empty() && !HasCapability(word.c_str())) m_capabilities.push_back(word);
        pos = blank + 1;
    }
}

// Reads a line; while it ends with a literal marker, reads that literal and then the next line,
// appended to the same text, until a line without a marker ends the response.
bool CIMAP4Client::ReadResponse(Response& response, std::size_t& budget) {
    response.text.clear();
    response.literals.clear();
    response.cut = false;
    // Literal after literal in one response must not grow without end either: every line
    // and every literal is taken from the one budget before it is read.
    auto overBudget = [] {
        throw CProtocolError("the server's answer is larger than the limit of " + std::to_string(kMaxAnswer) +
                             " bytes for one answer");
    };
    auto take = [&](std::size_t bytes) {
        if (bytes > budget) overBudget();
        budget -= bytes;
    };
    // Even the Response itself is charged, so a flood of short responses still exhausts the budget
    // that all responses of one answer share.
    take(sizeof(Response));
    std::string tail;
    for (;;) {
        // at marks where the new line starts in text, so the cut test and the literal search look
        // at that line alone.
        std::size_t at = response.text.size();
        // Where long lines are cut, the budget alone bounds a line.
        // The text takes no room past what is left of the budget.
        std::size_t length = TakeLine(response.text, kMaxLineLength, m_bCutLongLines ? budget : kMaxLineLength,
                                      &tail, at + budget);
        // A length of 0 means nothing more came from the connection.
        if (length == 0) throw CProtocolError("the server closed the connection");
        // With cutting on, the line limit passed is the remaining budget, so going over it means
        // the whole answer is too large.
        if (length == kOverLimit && m_bCutLongLines) overBudget();
        if (length == kOverLimit)
            throw CProtocolError("the server sent a line longer than " + std::to_string(kMaxLineLength) + " bytes");
        take(length);
        // The full line length was consumed but fewer bytes were kept when it was cut; the marker
        // is then looked for in tail, which holds the line's end.
        bool cut = response.text.size() - at < length;
        response.cut = response.cut || cut;
        std::size_t size = 0;
        bool valid = true;
        std::string_view line = cut ? std::string_view(tail) : std::string_view(response.text).substr(at);
        // No marker: the response is complete.
        if (!FindLiteral(line, size, &valid)) return true;
        if (!valid) throw CProtocolError("the server announced a malformed or too large literal");
        // The literal and the string to hold it are charged before any byte is read, so an
        // oversized announcement fails at once.
        take(size + sizeof(std::string));
        void (*progress)() = m_bPrintProgress ? PrintDot : nullptr;
        // Once any line of this response was cut nothing of it can be used, so literals are
        // skipped; an empty placeholder keeps the literal count in step with the markers.
        if (response.cut) {
            if (!SkipBytes(size, progress)) throw CProtocolError("the server closed the connection within a literal");
            response.literals.emplace_back();
            continue;
        }
        std::string literal;
        // Reserving the whole size is bounded, since size was checked against kMaxLiteral and
        // charged to the budget just above.
        literal.reserve(size);
        if (!ReadBytes(size, literal, progress))
            throw CProtocolError("the server closed the connection within a literal");
        response.literals.push_back(std::move(literal));
    }
}

// Untagged responses may come before the go-ahead; only their capabilities are kept, and all of
// them share one budget.
bool CIMAP4Client::ReadContinuation(const std::string& tag, Response& response) {
    CPacedRead paced(*this, EPace::Line);
    std::size_t budget = kMaxAnswer;
    for (;;) {
        ReadResponse(response, budget);
        const std::string& text = response.text;
        // A continuation is "+ " followed by text, or a bare "+" with either line end.
        if (text.compare(0, 2, "+ ") == 0 || text == "+\r\n" || text == "+\n") {
            // No further server data may already be waiting once the go-ahead has come, before the
            // client sends its next part.
            ExpectNothingBuffered("a command with a literal");
            return true;
        }
        // A tagged line ends the command: TaggedStatus records it and raises on an odd status, and
        // false is returned even for OK because the literal was never sent.
        if (IsTagged(text, tag)) {
            // The command ended without the go-ahead, even with an OK.
            TaggedStatus(text, tag);
            return false;
        }
        // Only untagged responses other than BYE may come in between.
        if (text.compare(0, 2, "* ") != 0 || strncasecmp(text.c_str(), "* BYE", 5) == 0)
            throw CProtocolError("unexpected response while waiting for the go-ahead of " + tag + ": \"" +
                                 PrintableReply(text) + "\"");
        TakeCapabilities(text);
    }
}

// "W001 OK" is tagged W001, but "W0012 OK" is not, because the character right after the tag must
// be a blank.
bool CIMAP4Client::IsTagged(const std::string& text, const std::string& tag) {
    return text.compare(0, tag.size(), tag) == 0 && text.compare(tag.size(), 1, " ") == 0;
}

bool CIMAP4Client::TaggedStatus(const std::string& text, const std::string& tag) {
    // Strips trailing CR and LF; a text of line ends only leaves the status empty, since npos + 1
    // wraps to 0.
    m_strStatus = text.substr(0, text.find_last_not_of("\r\n") + 1);
    ExpectNothingBuffered(tag.c_str());
    // The status word starts right after "<tag> ", e.g. "OK" from "W003 OK done".
    std::string status = StatusWord(text, tag.size() + 1);
    if (status != "OK" && status != "NO" && status != "BAD")
        throw CProtocolError("unexpected status in the answer to " + tag + ": \"" + PrintableReply(text) + "\"");
    return status == "OK";
}

// m_responses and m_strStatus are cleared first so they describe only this command's answer; one
// budget covers every response of it.
bool CIMAP4Client::WaitForTagged(const std::string& tag, bool byeExpected) {
    CPacedRead paced(*this, EPace::Line);
    m_responses.clear();
    m_strStatus.clear();
    Response response;
    std::size_t budget = kMaxAnswer;
    // The tag "*" reads exactly one line, the server's greeting, and keeps it whole as the status.
    if (tag == "*") {
        ReadResponse(response, budget);
        m_strStatus = response.text;
        TakeCapabilities(response.text);
        ExpectNothingBuffered("its greeting");
        // Only "* OK" counts; "* PREAUTH" or "* BYE" returns false.
        return response.text.compare(0, 2, "* ") == 0 && StatusWord(response.text, 2) == "OK";
    }
    for (;;) {
        ReadResponse(response, budget);
        TakeCapabilities(response.text);
        // Capabilities are taken before the tag test, so a tagged "OK [CAPABILITY ...]" after
        // login updates the list too.
        if (IsTagged(response.text, tag)) return TaggedStatus(response.text, tag);
        if (response.text.compare(0, 2, "* ") != 0)
            throw CProtocolError("unexpected response while waiting for " + tag + ": \"" +
                                 PrintableReply(response.text) + "\"");
        // A server that says goodbye has ended the session, whatever it answers after it.
        if (!byeExpected && strncasecmp(response.text.c_str(), "* BYE", 5) == 0)
            throw CProtocolError("the server ended the session while answering " + tag + ": \"" +
                                 PrintableReply(response.text) + "\"");
        // The moved-from response is cleared by the next ReadResponse call before it is reused.
        m_responses.push_back(std::move(response));
    }
}

// For each literal argument, the part up to its "{n}" marker is sent, the go-ahead is awaited, and
// the literal bytes then start the next part. A password with an 8-bit byte in LOGIN gives "W001
// LOGIN "user" {6}", a wait, then the six bytes and CR LF.
bool CIMAP4Client::SendCommand(const std::string& tag, const std::string& words,
                               const std::vector<Argument>& arguments) {
    std::string pending = tag + " " + words;
    for (const Argument& argument : arguments) {
        if (!argument.literal) {
            pending += " " + argument.text;
            continue;
        }
        // The marker counts bytes of the text, not characters.
        pending += " {" + std::to_string(argument.text.size()) + "}\r\n";
        SendText(pending);
        pending.clear();
        Response response;
        // On a refusal the tagged reply has already been read, so callers return without waiting
        // for it again.
        if (!ReadContinuation(tag, response)) return false;
        pending = argument.text;
    }
    SendText(pending + "\r\n");
    return true;
}

// Uses AUTHENTICATE PLAIN when offered, else LOGIN with each string quoted or sent as a literal.
bool CIMAP4Client::Login(const char* user, const char* password) {
    std::string tag = NextTag();
    if (HasCapability("AUTH=PLAIN")) {
        std::printf("trying AUTHENTICATE PLAIN...\n");
        // PLAIN credentials: an empty authorization identity, NUL, user, NUL, password, all
        // base64-encoded.
        std::string credentials;
        credentials += '\0';
        credentials += user;
        credentials += '\0';
        credentials += password;
        CByteArray encoded;
        Base64EncodeBuffer(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                           static_cast<int>(credentials.size()), encoded);
        std::string base64(reinterpret_cast<const char*>(encoded.GetData()), static_cast<std::size_t>(encoded.GetSize()));
        // With SASL-IR the initial response rides on the command line, saving one round trip.
        if (HasCapability("SASL-IR")) {
            SendText(tag + " AUTHENTICATE PLAIN " + base64 + "\r\n");
        } else {
            SendText(tag + " AUTHENTICATE PLAIN\r\n");
            // The credentials go only after the server's go-ahead.
            Response response;
            if (!ReadContinuation(tag, response)) return false;
            SendText(base64 + "\r\n");
        }
        return WaitForTagged(tag);
    }
    std::printf("trying LOGIN...\n");
    if (!SendCommand(tag, "LOGIN", {QuotedOrLiteral(user), QuotedOrLiteral(password)})) return false;
    return WaitForTagged(tag);
}

// count and nextUid are set only on success; nextUid stays -1 when no UIDNEXT code came, and
// m_nNextUid then keeps its earlier value.
bool CIMAP4Client::Select(const char* mailbox, int& count, int& nextUid) {
    std::string tag = NextTag();
    if (!SendCommand(tag, "SELECT", {QuotedOrLiteral(mailbox)}) || !WaitForTagged(tag)) return false;
    count = 0;
    nextUid = -1;
    m_nUidValidity = 0;
    for (const Response& response : m_responses) {
        std::string text = Upper(response.text);
        unsigned exists = 0;
        // Counts above the int range are clamped to 0x7fffffff.
        if (NumberedResponse(response.text, "EXISTS", exists)) count = static_cast<int>(std::min(exists, 0x7fffffffu));
        if (text.find("[UIDNEXT ") != std::string::npos) nextUid = static_cast<int>(NumberAfter(text, "[UIDNEXT "));
        // m_nUidValidity was reset above, so a server that omits UIDVALIDITY leaves 0, meaning not
        // sent.
        if (text.find("[UIDVALIDITY ") != std::string::npos) m_nUidValidity = NumberAfter(text, "[UIDVALIDITY ");
    }
    m_nMailCount = count;
    if (nextUid >= 0) m_nNextUid = nextUid;
    return true;
}

unsigned CIMAP4Client::StatusUidNext(const char* mailbox) {
    std::string tag = NextTag();
    if (!SendCommand(tag, "STATUS", {QuotedOrLiteral(mailbox), Argument{"(UIDNEXT)", false}}) || !WaitForTagged(tag))
        return 0;
    unsigned next = 0;
    for (const Response& response : m_responses) {
        if (strncasecmp(response.text.c_str(), "* STATUS ", 9) != 0) continue;
        // The items are the last parenthesised list; the mailbox name before it may hold anything.
        std::string text = Upper(response.text);
        // The last '(' is taken, since the mailbox name before the item list may itself hold
        // parentheses, as in "a (b)".
        std::size_t open = text.rfind('(');
        if (open == std::string::npos) continue;
        // The leading blank lets " UIDNEXT " match the first item too: "(UIDNEXT 42)" becomes "
        // UIDNEXT 42)" and 42 is read up to the ')'.
        std::string items = " " + text.substr(open + 1);
        std::size_t at = items.find(" UIDNEXT ");
        if (at == std::string::npos) continue;
        std::size_t end = items.find_first_not_of("0123456789", at + 9);
        unsigned told = NumberOf(items.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
        // A missing or zero value, or a second STATUS line that disagrees with the first, gives 0.
        if (told == 0 || (next != 0 && told != next)) return 0;
        next = told;
    }
    return next;
}

// For first 100 this sends "UID FETCH 100:* (RFC822.SIZE FLAGS)"; the server may also answer with
// the highest message when no UID is that high, which MakeListing receives along with the rest.
bool CIMAP4Client::GetNewUids(unsigned first, CIMAP4Listing& listing) {
    std::string tag = NextTag();
    SendText(tag + " UID FETCH " + std::to_string(first) + ":* (RFC822.SIZE FLAGS)\r\n");
    CPacedRead paced(*this, EPace::Data);
    // A message whose row is too long to read is left out of the list, and the list says so.
    m_bCutLongLines = true;
    // Cutting is switched off right after the wait, so the next command reads long lines strictly
    // again.
    bool ok = WaitForTagged(tag);
    m_bCutLongLines = false;
    if (!ok) return false;
    std::vector<CIMAP4ListRow> rows;
    bool expunged = false;
    std::vector<CIMAP4FetchItem> items;
    for (const Response& response : m_responses) {
        // A cut response's text is incomplete, so its message gets no row.
        if (response.cut) continue;
        CIMAP4ListRow row;
        // Responses that are not FETCH data may be EXISTS, updating the count used for the
        // listing, or EXPUNGE, which tells MakeListing that message numbers moved.
        if (!ReadFetchItems(response.text, response.literals.size(), row.number, items)) {
            unsigned number = 0;
            if (NumberedResponse(response.text, "EXISTS", number))
                m_nMailCount = static_cast<int>(std::min(number, 0x7fffffffu));
            else if (NumberedResponse(response.text, "EXPUNGE", number)) expunged = true;
            continue;
        }
        const CIMAP4FetchItem* uid = FindFetchItem(items, "UID");
        if (uid != nullptr) row.uid = NumberOf(uid->value);
        const CIMAP4FetchItem* size = FindFetchItem(items, "RFC822.SIZE");
        // A size sent as a literal is not read; the row keeps its default size.
        if (size != nullptr && size->literal < 0) row.size = SizeOf(size->value);
        const CIMAP4FetchItem* flags = FindFetchItem(items, "FLAGS");
        row.deleted = flags != nullptr && HasFlag(flags->value, "\\DELETED");
        rows.push_back(row);
    }
    listing = MakeListing(rows, first, static_cast<unsigned>(std::max(0, m_nMailCount)), expunged);
    // A nonzero probe is a message number whose UID is asked with a separate FETCH and handed to
    // CheckProbe.
    if (listing.probe != 0) CheckProbe(listing, first, UidOfMessage(listing.probe));
    return true;
}

unsigned CIMAP4Client::UidOfMessage(unsigned number) {
    std::string tag = NextTag();
    SendText(tag + " FETCH " + std::to_string(number) + " (UID)\r\n");
    if (!WaitForTagged(tag)) return 0;
    unsigned uid = 0;
    std::vector<CIMAP4FetchItem> items;
    for (const Response& response : m_responses) {
        unsigned at = 0, expunged = 0;
        // Message numbers that moved meanwhile tell nothing.
        if (NumberedResponse(response.text, "EXPUNGE", expunged)) return 0;
        // FETCH responses for other message numbers, such as flag updates, are skipped.
        if (!ReadFetchItems(response.text, response.literals.size(), at, items) || at != number) continue;
        const CIMAP4FetchItem* item = FindFetchItem(items, "UID");
        if (item == nullptr) continue;
        unsigned told = NumberOf(item->value);
        // Two FETCH responses for this number that name different UIDs make the answer unusable.
        if (told == 0 || (uid != 0 && told != uid)) return 0;
        uid = told;
    }
    return uid;
}

// Every FETCH response for this UID must agree; one with another size or date gives false.
bool CIMAP4Client::FetchStamp(unsigned uid, CIMAP4MailStamp& stamp) {
    std::string tag = NextTag();
    SendText(tag + " UID FETCH " + std::to_string(uid) + " (INTERNALDATE RFC822.SIZE)\r\n");
    if (!WaitForTagged(tag)) return false;
    bool found = false;
    std::vector<CIMAP4FetchItem> items;
    for (const Response& response : m_responses) {
        unsigned number = 0;
        if (!ReadFetchItems(response.text, response.literals.size(), number, items)) continue;
        const CIMAP4FetchItem* told = FindFetchItem(items, "UID");
        // Only the UID item ties a response to the mail asked for; responses without it or for
        // another UID are skipped.
        if (told == nullptr || NumberOf(told->value) != uid) continue;
        const CIMAP4FetchItem* date = FindFetchItem(items, "INTERNALDATE");
        const CIMAP4FetchItem* size = FindFetchItem(items, "RFC822.SIZE");
        // Values sent as literals are not accepted, only quoted or atom values.
        if (date == nullptr || size == nullptr || date->literal >= 0 || size->literal >= 0) continue;
        CIMAP4MailStamp seen{SizeOf(size->value), date->value};
        if (seen.size < 0 || (found && !(seen == stamp))) return false;
        stamp = seen;
        found = true;
    }
    return found;
}

// The criteria text is sent as written; only the arguments can become literals.
bool CIMAP4Client::Search(const std::string& criteria, const std::vector<Argument>& arguments,
                          std::vector<unsigned>& uids) {
    std::string tag = NextTag();
    // The go-ahead for a literal is a status line: only the answer is data.
    if (!SendCommand(tag, "UID SEARCH " + criteria, arguments)) return false;
    CPacedRead paced(*this, EPace::Data);
    if (!WaitForTagged(tag)) return false;
    for (const Response& response : m_responses) {
        if (strncasecmp(response.text.c_str(), "* SEARCH", 8) != 0) continue;
        // Every number after the keyword is collected; bytes that start no number are stepped over
        // one at a time, and zero is dropped.
        const char* p = response.text.c_str() + 8;
        while (*p) {
            char* end = nullptr;
            unsigned long value = std::strtoul(p, &end, 10);
            if (end == p) {
                ++p;
                continue;
            }
            if (value > 0) uids.push_back(static_cast<unsigned>(value));
            p = end;
        }
    }
    return true;
}

// BEFORE compares by day only, so the time of day in time plays no part; the day is local.
bool CIMAP4Client::SearchBefore(std::time_t time, std::vector<unsigned>& uids) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    localtime_r(&time, &tm);
    char date[32];
    // Day without padding, three-letter English month, four-digit year, as the IMAP date form
    // wants regardless of the locale.
    std::snprintf(date, sizeof date, "%d-%s-%d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
    return Search(std::string("BEFORE ") + date, {}, uids);
}

bool CIMAP4Client::SearchFrom(const char* address, std::vector<unsigned>& uids) {
    return Search("FROM", {QuotedOrLiteral(address)}, uids);
}

// The mail is read with long lines cut and progress dots printed; the flags are reset right after
// the wait.
CIMAP4Client::EFetched CIMAP4Client::FetchMail(unsigned uid, std::string& mail) {
    std::string tag = NextTag();
    SendText(tag + " UID FETCH " + std::to_string(uid) + " (RFC822)\r\n");
    CPacedRead paced(*this, EPace::Data);
    // m_nDownload counts each call, whatever its outcome.
    std::printf("retrieving mail %d of %d .", m_nDownload++, m_nMailCount);
    std::fflush(stdout);
    m_bPrintProgress = true;
    m_bCutLongLines = true;
    bool ok = WaitForTagged(tag);
    m_bPrintProgress = false;
    m_bCutLongLines = false;
    std::printf("\n");
    if (!ok) return EFetched::Refused;
    // What a cut line held cannot be told: the mail, another one, or its UID.
    if (std::any_of(m_responses.begin(), m_responses.end(), [](const Response& r) { return r.cut; }))
        return EFetched::LineTooLong;
    bool found = false, answered = false;
    std::vector<CIMAP4FetchItem> items;
    // Not const, so the literal can be moved out of the response instead of copied.
    for (Response& response : m_responses) {
        unsigned number = 0;
        if (!ReadFetchItems(response.text, response.literals.size(), number, items)) continue;
        const CIMAP4FetchItem* body = FindFetchItem(items, "RFC822");
        const CIMAP4FetchItem* other = FindFetchItem(items, "BODY[]");
        // When only BODY[] came it takes the place of body; when both came, other stays set and
        // the error below is raised.
        if (body == nullptr) std::swap(body, other);
        if (body == nullptr) continue;
        // Two mails for one UID: which one is the mail cannot be told.
        if (other != nullptr || answered)
            throw CProtocolError("the server sent two mails when asked for UID " + std::to_string(uid));
        answered = true;
        // Only the mail asked for: it is flagged for deletion once stored. Its UID is the
        // item of that name, nothing else that ends in "UID".
        const CIMAP4FetchItem* sent = FindFetchItem(items, "UID");
        // The mail is later flagged for deletion by UID, so a body tied to any other UID, or to
        // none, ends the session.
        if (sent == nullptr || NumberOf(sent->value) != uid)
            throw CProtocolError("the server sent the mail of " +
                                 (sent ? "UID " + PrintableReply(sent->value) : std::string("no UID")) +
                                 " when asked for UID " + std::to_string(uid));
        // A NIL body counts as an answer without mail and leaves NoMail unless a real body
        // follows.
        if (body->IsNil()) continue;
        // literal is an index into this response's literals, in the order of their markers.
        if (body->literal >= 0) mail = std::move(response.literals[static_cast<std::size_t>(body->literal)]);
        else mail = body->value;
        found = true;
    }
    if (!found) return EFetched::NoMail;
    std::printf("retrieved %zu of %zu bytes\n", mail.size(), mail.size());
    return EFetched::Mail;
}

// The flag goes into the list as given, unquoted, e.g. "\Deleted".
bool CIMAP4Client::AddFlag(unsigned uid, const char* flag) {
    std::string tag = NextTag();
    SendText(tag + " UID STORE " + std::to_string(uid) + " +FLAGS (" + flag + ")\r\n");
    return WaitForTagged(tag);
}

// Compares without case, unlike HasCapability.
bool CIMAP4Client::HasUidPlus() const {
    return std::any_of(m_capabilities.begin(), m_capabilities.end(),
                       [](const std::string& name) { return strcasecmp(name.c_str(), "UIDPLUS") == 0; });
}

// The vector is taken by value so it can be sorted and deduplicated: {5, 3, 5} becomes {3, 5}.
bool CIMAP4Client::Expunge(std::vector<unsigned> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.empty()) return true;
    // CAPABILITY is asked at most once per client; its answer adds to m_capabilities through
    // WaitForTagged.
    if (!HasUidPlus() && !m_bAskedCapabilities) {
        // A greeting tells only what is offered before the login. A refusal leaves EXPUNGE.
        m_bAskedCapabilities = true;
        Simple("CAPABILITY");
    }
    // Plain EXPUNGE removes every mail flagged \Deleted, not only these.
    if (!HasUidPlus()) return Simple("EXPUNGE");
    // No UID set text goes over kMaxUidSetText; a refused part stops before the remaining sets.
    for (const std::string& set : SplitUidSet(uids, kMaxUidSetText)) {
        std::string tag = NextTag();
        SendText(tag + " UID EXPUNGE " + set + "\r\n");
        if (!WaitForTagged(tag)) return false;
    }
    return true;
}

// Only LOGOUT, compared without case, expects a BYE before its tagged reply; for any other command
// a BYE raises.
bool CIMAP4Client::Simple(const char* command) {
    std::string tag = NextTag();
    SendText(tag + " " + command + "\r\n");
    return WaitForTagged(tag, strcasecmp(command, "LOGOUT") == 0);
}

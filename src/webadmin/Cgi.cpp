// Request parsing, escapes and the page head and foot of the web administration.
#include "webadmin/Cgi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "kvl/CSimpleString.h"

namespace {

// The title prefix the page head shows until SetTitlePrefix replaces it; it is HTML-escaped when
// written into the title element.
std::string g_strTitlePrefix = "Kestrom Pellumar 4.0 WebInterface";
// Empty until SetPageToken is called; while empty, the head writes no token meta tag.
std::string g_strPageToken;

const char* const kBlanks = " \t\r\n\v\f";

// A text made only of blanks (or an empty one) gives an empty string. Otherwise both ends are cut,
// so " a b " becomes "a b".
std::string Trimmed(const std::string& text) {
    std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Reads exactly length bytes of standard input; false when it ends before.
bool ReadBody(long length, std::string& body) {
    // The buffer is sized to the full announced length first and shrunk to what arrived. Callers
    // must check the result, since a short read still leaves the partial bytes in body.
    body.resize(static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < body.size()) {
        ssize_t n = ::read(STDIN_FILENO, &body[got], body.size() - got);
        // An interrupted read is retried. A read of 0 (end of input) or any other error ends the
        // loop early.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    return got == static_cast<std::size_t>(length);
}

// The content length when it is a plain decimal number within the bound, else -1.
long ParseContentLength(const std::string& text) {
    // Nine digits at most keep atol within range even for a 32-bit long. Signs, blanks and other
    // characters are refused, so "+5" or " 5" give -1.
    if (text.empty() || text.size() > 9) return -1;
    for (char c : text)
        if (c < '0' || c > '9') return -1;
    long n = std::atol(text.c_str());
    return n <= kMaxContentLength ? n : -1;
}

const char* const kIconAttributes = "\" width=\"15\" height=\"14\" border=\"0\" hspace=\"0\" vspace=\"0\"></a></td>";

}  // namespace

CCgiRequest::CCgiRequest() {
    std::string query = EnvText("QUERY_STRING");
    if (!query.empty()) ParseQuery(query);
    // The query string is parsed before the body, so a posted field of the same name overwrites
    // the query value in the map.
    m_bPost = strcasecmp(EnvText("REQUEST_METHOD").c_str(), "POST") == 0;
    std::string lengthText = EnvText("CONTENT_LENGTH");
    if (m_bPost && !lengthText.empty()) {
        long length = ParseContentLength(lengthText);
        std::string body;
        // A body beyond the bound is not read at all: the page then sees no posted fields.
        m_bBodyTooLarge = length < 0 && lengthText.find_first_not_of("0123456789") == std::string::npos;
        if (length < 0) m_bBodyComplete = false;
        else if (!ReadBody(length, body)) m_bBodyComplete = false;
        else ParseBody(body);
    }
}

// No length bound or stdin read here; the body text is parsed as given whenever the method is
// POST.
CCgiRequest::CCgiRequest(const char* method, const char* query, const std::string& body) {
    if (query && *query) ParseQuery(query);
    m_bPost = method && strcasecmp(method, "POST") == 0;
    if (m_bPost) ParseBody(body);
}

// Body pairs go both into the request map, replacing query values, and into m_posted alone, which
// GetPosted reads.
void CCgiRequest::ParseBody(const std::string& body) {
    ParseQuery(body);
    ParsePairs(body, m_posted);
}

std::string CCgiRequest::Get(const char* name) const {
    auto it = find(name);
    return it == end() ? std::string() : it->second;
}

std::string CCgiRequest::GetPosted(const char* name) const {
    auto it = m_posted.find(name);
    return it == m_posted.end() ? std::string() : it->second;
}

void CCgiRequest::ParseQuery(const std::string& text) { ParsePairs(text, *this); }

// The loop runs while start <= size so that a last piece after a trailing '&' is also seen. Pieces
// without '=' are dropped. A repeated name keeps its last value. Names and values are trimmed
// before decoding, so "a = 1" yields a -> "1".
void CCgiRequest::ParsePairs(const std::string& text, std::map<std::string, std::string>& pairs) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        std::size_t eq = piece.find('=');
        if (eq != std::string::npos)
            pairs[UrlDecode(Trimmed(piece.substr(0, eq)))] = UrlDecode(Trimmed(piece.substr(eq + 1)));
        start = end + 1;
    }
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string UrlDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '%' needs two following bytes to be decoded; otherwise it is copied as it stands. '+'
        // becomes a blank, as in form encoding.
        if (c == '%' && i + 2 < text.size()) {
            int value = 16 * HexDigitValue(text[i + 1]) + HexDigitValue(text[i + 2]);
            out += static_cast<char>(static_cast<unsigned>(value) & 0xFF);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string UrlEncode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Letters, digits, "-._~" and also '@' and '*' pass unchanged; every other byte becomes
        // %XX in upper-case hex, so a blank becomes "%20".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '@' || c == '*') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// All five characters that could end a text node or a quoted attribute value are replaced, so both
// quote styles are covered.
std::string EscapeHtml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string EscapeJs(const std::string& text) {
    std::string out;
    char buffer[8];
    // Bytes of 0x80 and above pass unchanged. Everything outside the short list of ASCII
    // characters becomes \xNN, so a quote, a backslash or '<' can never close the literal or a
    // script block: "'" turns into \x27.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
            c == '-' || c == '_' || c == '*' || c >= 0x80) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            out += buffer;
        }
    }
    return out;
}

bool HasControlBytes(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::string LowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void WriteLine(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputs("\r\n", stdout);
}

void WriteContentType() {
    WriteLine("Content-Type: text/html");
    // No other site may frame a page and lure a click onto its change icons.
    WriteLine("X-Frame-Options: DENY");
    WriteLine("Content-Security-Policy: frame-ancestors 'none'");
}

void WriteRedirect(const std::string& url) {
    // The URL is built from encoded parts; a line break must never split the header.
    WriteLine("Location: " + (HasControlBytes(url) ? std::string("vorq_domains_list") : url));
    EndHeader();
}

void EndHeader() { WriteLine(""); }

void SetTitlePrefix(const std::string& prefix) { g_strTitlePrefix = prefix; }

void SetPageToken(const std::string& token) { g_strPageToken = token; }

namespace {

// A title is HTML for the title row; the <title> element shows tags as text, so only the
// text (with its entities) goes there.
std::string TitleText(const std::string& title) {
    // Drops everything from '<' to the next '>', keeping entities as written: "<b>a&amp;b</b>"
    // gives "a&amp;b". A '>' outside a tag is kept.
    std::string text;
    bool inTag = false;
    for (char c : title) {
        if (c == '<') inTag = true;
        else if (c == '>' && inTag) inTag = false;
        else if (!inTag) text += c;
    }
    return text;
}

void WriteHeadLines(int colspan, const std::string& title, bool withLink, const std::string& linkUrl,
                    const std::string& imageSrc, const std::string& altText) {
    std::string table = "\t<table border=\"0\" cellpadding=\"4\" cellspacing=\"0\" width=\"540\" align=\"center\">";
    WriteLine("<html>");
    WriteLine("");
    WriteLine("<head>");
    WriteLine("\t<title>" + EscapeHtml(g_strTitlePrefix) + ": " + TitleText(title) + "</title>");
    if (!withLink) WriteLine("\t<!-- Kestrom Pellumar 5.0.4800.2 -->");
    WriteLine("\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">");
    // The token is written only when set, and escaped since it goes into a quoted attribute.
    if (!g_strPageToken.empty()) WriteLine("\t<meta name=\"vorq-token\" content=\"" + EscapeHtml(g_strPageToken) + "\">");
    WriteLine("\t<script language=\"JavaScript\" src=\"../elements/helpers.js\"></script>");
    WriteLine("\t<link rel=\"stylesheet\" type=\"text/css\" href=\"../elements/styles.css\">");
    WriteLine("</head>");
    WriteLine("");
    WriteLine("<body>");
    WriteLine("\t<br>");
    WriteLine(table);
    WriteLine("\t\t<tr class=\"pagehead\">");
    // With the extra icon cell, the spacer and title cells take the widths 57 and 394 instead of
    // 38 and 432.
    WriteLine(std::string("\t\t\t<td><img src=\"../elements/pixel.gif\" width=\"") + (withLink ? "57" : "38") +
              "\" height=\"14\" border=\"0\" hspace=\"0\" vspace=\"0\"></td>");
    // The title goes into the cell unescaped because callers pass it as HTML.
    WriteLine(std::string("\t\t\t<td align=\"center\" width=\"") + (withLink ? "394" : "432") + "\">" + title + "</td>");
    if (withLink)
        WriteLine("\t\t\t<td><a href=\"" + EscapeHtml(linkUrl) + "\"><img src=\"" + EscapeHtml(imageSrc) + "\" alt=\"" +
                  EscapeHtml(altText) + kIconAttributes);
    // The logout posts with the session's token; without scripts the login form drops the cookie.
    WriteLine(std::string("\t\t\t<td><a href=\"..\" onClick=\"return vorq_logout();\"><img "
                          "src=\"../elements/vorq_exit.gif\" alt=\"Logout") +
              kIconAttributes);
    WriteLine(std::string("\t\t\t<td><a onClick=\"return openhelp();\" href=\"../help/\" target=\"vorq_hlp\">"
                          "<img src=\"../elements/vorq_help.gif\" alt=\"Hilfe") +
              kIconAttributes);
    WriteLine("\t\t</tr>");
    WriteLine("\t</table>");
    WriteLine(table);
    WriteLine("\t\t<tr><td colspan=\"" + std::to_string(colspan) + "\">&nbsp;</td></tr>");
}

}  // namespace

void WriteHtmlHead(int colspan, const std::string& title) { WriteHeadLines(colspan, title, false, "", "", ""); }

void WriteHtmlHeadWithLink(int colspan, const std::string& title, const std::string& linkUrl,
                           const std::string& imageSrc, const std::string& altText) {
    WriteHeadLines(colspan, title, true, linkUrl, imageSrc, altText);
}

void WriteHtmlFoot(int colspan, const std::string& buttonLabel, const std::string& url) {
    std::string span = std::to_string(colspan);
    WriteLine("\t\t<tr><td colspan=\"" + span + "\">&nbsp;</td></tr>");
    WriteLine("\t\t<form>");
    // url lands in a JavaScript string inside an onClick attribute, so it is escaped for
    // JavaScript first and then for HTML.
    WriteLine("\t\t\t<tr class=\"tablefoot\"><td colspan=\"" + span + "\"><input type=\"submit\" value=\"" +
              buttonLabel + "\" onClick=\"vorq_location('" + EscapeHtml(EscapeJs(url)) +
              "'); return false;\"></td></tr>");
    WriteLine("\t\t</form>");
    WriteLine("\t</table>");
    WriteLine("</body>");
    WriteLine("");
    WriteLine("</html>");
}

void WriteErrorRow(int colspan, const std::string& message) {
    WriteLine("\t\t<tr class=\"errorline\"><td colspan=\"" + std::to_string(colspan) + "\">" + message + "</td></tr>");
}

// ("/etc", "x") and ("/etc/", "x") both give "/etc/x". An empty dir gives "x", and an absolute
// name such as "/tmp/x" ignores dir.
std::string JoinPath(const std::string& dir, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Both wildcard tests pass the caller's C strings straight to the KVL matchers.
bool WildcardMatch(const char* subject, const char* pattern) { return KVL::MatchWildcard(subject, pattern); }

bool WildcardMatchNoCase(const char* subject, const char* pattern) { return KVL::MatchWildcardNoCase(subject, pattern); }

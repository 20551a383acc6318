// The CGI side of a page: the request's parameters, the response lines, the escapes for
// every context a value is written into, and the page head and foot.
#pragma once
#include <map>
#include <string>

// Largest posted body a page reads; the pages post a few short fields.
constexpr long kMaxContentLength = 64 * 1024;

// The request's parameters from QUERY_STRING and, for POST, exactly CONTENT_LENGTH bytes
// of standard input (a posted value replaces a query value of the same name).
class CCgiRequest : public std::map<std::string, std::string> {
public:
    // Reads the CGI environment and standard input.
    CCgiRequest();
    // Parses the given texts instead (tests).
    CCgiRequest(const char* method, const char* query, const std::string& body);

    // The parameter's value; empty when missing.
    std::string Get(const char* name) const;
    // The value of a field of the posted body alone (never the query string, which ends up
    // in access logs and browser histories); empty when missing.
    std::string GetPosted(const char* name) const;
    bool IsPost() const { return m_bPost; }
    // False when the posted body was larger than kMaxContentLength or shorter than announced.
    bool IsBodyComplete() const { return m_bBodyComplete; }
    // True when the announced body was larger than kMaxContentLength (and so not read).
    bool IsBodyTooLarge() const { return m_bBodyTooLarge; }

    void ParseQuery(const std::string& text);

private:
    void ParseBody(const std::string& body);
    static void ParsePairs(const std::string& text, std::map<std::string, std::string>& pairs);

    bool m_bPost = false;
    bool m_bBodyComplete = true;
    bool m_bBodyTooLarge = false;
    std::map<std::string, std::string> m_posted;
};

int HexDigitValue(char c);
std::string UrlDecode(const std::string& text);
// Every byte but letters, digits and "-._~" as %XX.
std::string UrlEncode(const std::string& text);
// HTML text and double- or single-quoted attribute values.
std::string EscapeHtml(const std::string& text);
// A JavaScript string literal's content between single or double quotes; safe inside an
// HTML attribute only after EscapeHtml as well.
std::string EscapeJs(const std::string& text);
// True when text holds a byte below 0x20 or 0x7F.
bool HasControlBytes(const std::string& text);
// text with its ASCII letters in lower case (addresses and account names as stored).
std::string LowerCase(std::string text);

// One response line with the CGI line end (CR LF).
void WriteLine(const std::string& text);
// The header lines every page writes first: the type and the refusal to be framed.
void WriteContentType();
// A redirect: the Location line (its URL must already be encoded) and the end of the header.
void WriteRedirect(const std::string& url);
void EndHeader();

// The page head with the title row; title is HTML already (escape values before).
void WriteHtmlHead(int colspan, const std::string& title);
// The same with one more icon link (linkUrl encoded, the others plain text).
void WriteHtmlHeadWithLink(int colspan, const std::string& title, const std::string& linkUrl,
                           const std::string& imageSrc, const std::string& altText);
// Closes the content table with one button that sends the browser to url.
void WriteHtmlFoot(int colspan, const std::string& buttonLabel, const std::string& url);
// The row "<tr class="errorline"><td colspan=...>" message "</td></tr>" (message is HTML).
void WriteErrorRow(int colspan, const std::string& message);

// The title prefix of the page head (set from the configuration map in force).
void SetTitlePrefix(const std::string& prefix);
// The page's anti-forgery token, written into the head for the scripts that post changes.
void SetPageToken(const std::string& token);

// dir and name with one "/" between; an absolute name alone.
std::string JoinPath(const std::string& dir, const std::string& name);
bool WildcardMatch(const char* subject, const char* pattern);
bool WildcardMatchNoCase(const char* subject, const char* pattern);

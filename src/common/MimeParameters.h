// The one reader of MIME header values with parameters (Content-Type, Content-Disposition):
// "type/subtype; name=value; ..." with comments, quoted strings and RFC 2231 continuations
// and charsets.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// One parameter as meant: its RFC 2231 pieces joined and decoded.
struct SMimeParameter {
    std::string name;       // lower case, without the RFC 2231 marks ("*0", "*")
    std::string value;      // the bytes meant: unquoted, %xx decoded
    bool extended = false;  // written with a charset (name*=charset'language'...)
    std::string charset;    // of an extended value, as written (the value keeps its bytes)
    std::string language;
};

class CMimeParameters {
public:
    // Reads a header value as it stands, also folded (CR LF and a blank).
    explicit CMimeParameters(std::string_view text);

    // The text before the first ";", without comments and the blanks at its ends: the
    // media type or the disposition.
    const std::string& Value() const { return m_value; }
    // The media type in lower case with no blank around "/", when Value is one; else empty.
    std::string MediaType() const;
    // The parameter of that name (any case), or null. Of a name written more than once the
    // first plain one counts, else the RFC 2231 one; a parameter that does not read (an
    // unclosed quote, a continuation missing or twice, a bad %xx) is none.
    const SMimeParameter* Find(std::string_view name) const;
    // Every parameter that reads, in the order of first appearance.
    const std::vector<SMimeParameter>& List() const { return m_params; }

private:
    std::string m_value;
    std::vector<SMimeParameter> m_params;
};

// The value of an extended parameter as RFC 2231 writes it (charset'language'%xx), for a
// reader that hands parameters on.
std::string EncodeExtendedValue(const SMimeParameter& parameter);

// Fuzzes what the web pages take from a request: query and form parsing, cookies, and the
// escapes and the key-value line reader that keep outside text from changing pages or files.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webadmin/Cgi.h"
#include "webadmin/MapEx.h"
#include "webadmin/WebAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    if (input.size() > 4096) return 0;
    std::size_t nul = input.find('\0');
    std::string query = input.substr(0, nul);
    std::string body = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    CCgiRequest request("POST", query.c_str(), body);
    for (const auto& [name, value] : request) {
        if (UrlDecode(UrlEncode(value)) != value) std::abort();
        if (HasControlBytes(UrlEncode(value))) std::abort();
        std::string html = EscapeHtml(value);
        if (html.find_first_of("<>\"'") != std::string::npos) std::abort();
        std::string js = EscapeJs(value);
        for (unsigned char c : js)
            if (c < 0x80 && !std::isalnum(c) && std::string("@.-_*\\").find(static_cast<char>(c)) == std::string::npos)
                std::abort();
    }
    std::string cookie;
    if (FindCookie(input, "plovix", cookie) && cookie.find(';') != std::string::npos) std::abort();

    std::string key, value;
    if (CStorableMap::ParseLine(query, key, value)) {
        if (key.empty() || value.empty() || value.find('#') != std::string::npos) std::abort();
        // A pair written back reads as the same pair.
        std::string key2, value2;
        if (key.find('"') == std::string::npos && !HasControlBytes(key) && !HasControlBytes(value) &&
            (!CStorableMap::ParseLine(CStorableMap::FormatLine(key, value), key2, value2) || key2 != key ||
             value2 != value))
            std::abort();
    }
    return 0;
}

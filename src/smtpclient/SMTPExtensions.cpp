// CSMTPExtensions: the keywords of an EHLO reply.
#include "smtpclient/SMTPExtensions.h"

#include <cctype>
#include <sstream>
#include <string>

namespace {

// Goes through unsigned char, since toupper on a negative char is undefined.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Mechanisms other than these four are ignored.
void TakeMechanism(CSMTPExtensions& extensions, const std::string& mechanism) {
    if (mechanism == "CRAM-SHA1") extensions.m_bAuthCramSha1 = true;
    else if (mechanism == "CRAM-MD5") extensions.m_bAuthCramMd5 = true;
    else if (mechanism == "PLAIN") extensions.m_bAuthPlain = true;
    else if (mechanism == "LOGIN") extensions.m_bAuthLogin = true;
}

}  // namespace

CSMTPExtensions CSMTPExtensions::Parse(const char* reply) {
    CSMTPExtensions extensions;
    // A null reply reads as empty, so every flag stays false.
    std::istringstream lines(reply ? reply : "");
    std::string line;
    // The first line greets; it names no extension, whatever its text holds.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // After the code and its blank or '-'.
        if (line.size() <= 4) continue;
        std::istringstream words(Upper(line.substr(4)));
        std::string keyword, parameter;
        // A line holding only blanks after its code names nothing.
        if (!(words >> keyword)) continue;
        if (keyword == "STARTTLS") extensions.m_bStartTLS = true;
        else if (keyword == "SIZE") extensions.m_bSize = true;
        else if (keyword == "8BITMIME") extensions.m_b8BitMime = true;
        else if (keyword == "AUTH" || keyword.compare(0, 5, "AUTH=") == 0) {
            extensions.m_bAuth = true;
            // For "AUTH=LOGIN PLAIN", LOGIN comes from after the five bytes of "AUTH=" and PLAIN
            // from the loop below; a bare "AUTH=" names none.
            if (keyword.size() > 5) TakeMechanism(extensions, keyword.substr(5));
            while (words >> parameter) TakeMechanism(extensions, parameter);
        }
    }
    return extensions;
}

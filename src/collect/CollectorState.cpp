// Names and entries of the collectors' state files.
#include "collect/CollectorState.h"

#include <cstdio>

namespace {

template <typename Keep>
std::string Escape(const std::string& text, Keep keep) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (keep(c, i)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string StateFileName(const std::string& user, const std::string& server, const char* suffix) {
    // A leading "." would make a hidden file, or with the rest a ".." that is no name.
    // "%" stays: names such as "user%domain" keep the state files they have.
    return Escape(user + "@" + server, [](unsigned char c, std::size_t at) {
               return !IsControl(c) && c != '/' && !(c == '.' && at == 0);
           }) +
           suffix;
}

std::string StateEntry(const std::string& uid) {
    return Escape(uid, [](unsigned char c, std::size_t) { return !IsControl(c) && c != ' ' && c != '#' && c != '%'; });
}

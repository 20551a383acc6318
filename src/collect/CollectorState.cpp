// Names and entries of the collectors' state files.
#include "collect/CollectorState.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "kvl/ShortFileName.h"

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

// Room for the suffixes of the state file and of its backup and temporary copies within
// the file system's 255 bytes of a name.
constexpr std::size_t kMaxStateName = 200;

// Between the account and the scope of a state file's name, and before its port.
constexpr std::string_view kScopeMark = "%+";
constexpr std::string_view kPortMark = "%:";

std::string EscapedAccount(const std::string& user, const std::string& server, bool escapePercent) {
    // A leading "." would make a hidden file, or with the rest a ".." that is no name.
    return Escape(user + "@" + server, [escapePercent](unsigned char c, std::size_t at) {
        return !IsControl(c) && c != '/' && !(c == '.' && at == 0) && !(escapePercent && c == '%');
    });
}

}  // namespace

std::string StateFileName(const std::string& user, const std::string& server, const char* suffix,
                          const std::string& scope, int port) {
    std::string whole = user + "@" + server;
    std::string name = EscapedAccount(user, server, true);
    if (port != 0) {
        // As the scope below: no escaped name holds "%:", and the NUL keeps the hash apart.
        name.append(kPortMark).append(std::to_string(port));
        whole += std::string(1, '\0') + ":" + std::to_string(port);
    }
    if (!scope.empty()) {
        // "%" before a byte that is no hex digit stands in no escaped account name; a NUL
        // stands in no argument, so the hash of a long name keeps the parts apart too.
        name.append(kScopeMark).append(
            Escape(scope, [](unsigned char c, std::size_t) { return !IsControl(c) && c != '/' && c != '%'; }));
        whole += std::string(1, '\0') + scope;
    }
    return KVL::ShortFileName(name, whole, kMaxStateName) + suffix;
}

std::string OldStateFileName(const std::string& user, const std::string& server, const char* suffix) {
    std::string old = EscapedAccount(user, server, false);
    if (old.size() > kMaxStateName || old + suffix == StateFileName(user, server, suffix)) return std::string();
    for (std::size_t at = old.find('%'); at != std::string::npos; at = old.find('%', at + 1)) {
        if (at + 2 < old.size() && std::isxdigit(static_cast<unsigned char>(old[at + 1])) &&
            std::isxdigit(static_cast<unsigned char>(old[at + 2])))
            return std::string();
        // Nor the name of one mailbox's state, or one port's, of another account.
        if (old.compare(at, kScopeMark.size(), kScopeMark) == 0 || old.compare(at, kPortMark.size(), kPortMark) == 0)
            return std::string();
    }
    return old + suffix;
}

std::string StateEntry(const std::string& uid) {
    return Escape(uid, [](unsigned char c, std::size_t) { return !IsControl(c) && c != ' ' && c != '#' && c != '%'; });
}

std::string StateEntryText(const std::string& entry) {
    std::string text;
    for (std::size_t i = 0; i < entry.size(); ++i) {
        if (entry[i] == '%' && i + 2 < entry.size() && std::isxdigit(static_cast<unsigned char>(entry[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(entry[i + 2]))) {
            text += static_cast<char>(std::stoi(entry.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += entry[i];
        }
    }
    return text;
}

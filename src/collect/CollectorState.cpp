// Names and entries of the collectors' state files.
#include "collect/CollectorState.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

bool EndsWith(const std::string& name, std::string_view end) {
    return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

// The whole of a regular file of the working folder into text; false when it cannot be
// read. A link, FIFO or folder holds no state: read as empty.
bool ReadStateText(const char* name, std::string& text) {
    text.clear();
    int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP || errno == ENOENT;
    struct stat st {};
    bool read = ::fstat(fd, &st) == 0;
    if (read && S_ISREG(st.st_mode)) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        read = n == 0;
    }
    ::close(fd);
    return read;
}

}  // namespace

std::vector<std::string> MailFilesInStates(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    DIR* folder = opendir(".");
    if (folder == nullptr) return names;
    std::vector<std::string> named;
    bool unread = false;
    std::string text;
    while (dirent* entry = readdir(folder)) {
        std::string state = entry->d_name;
        if (!EndsWith(state, kPOP3StateSuffix) && !EndsWith(state, kIMAP4StateSuffix)) continue;
        if (!ReadStateText(state.c_str(), text)) {
            unread = true;
            break;
        }
        // A POP3 line "<id> <name>", an IMAP4 entry "Pending: <name>".
        for (const std::string& name : names)
            if (text.find(" " + name + "\n") != std::string::npos) named.push_back(name);
    }
    closedir(folder);
    return unread ? names : named;
}

// CServedFiles: the record of mail files served but not removed.
#include "ServedFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CFileStatus.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"
#include "kvl/CTextFile.h"

namespace {

// A path of the longest length, every byte escaped, and its four numbers.
constexpr std::size_t kMostLine = 3 * 4096 + 128;

std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return !out.empty();
}

}  // namespace

CServedFiles::Look CServedFiles::LookAt(const char* path, const Identity& recorded, Identity* now) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Look::gone : Look::unknown;
    Identity found;
    found.device = st.st_dev;
    found.inode = st.st_ino;
    found.size = st.st_size;
    found.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (now != nullptr) *now = found;
    return found == recorded ? Look::same : Look::other;
}

CServedFiles::Entry* CServedFiles::Find(const char* path) {
    auto it = m_entries.find(path);
    if (it == m_entries.end()) return nullptr;
    Look look = LookAt(path, it->second.identity);
    // Not known to be another file (a disk error): still the one recorded.
    if (look == Look::same || look == Look::unknown) return &it->second;
    m_entries.erase(it);
    m_bAny = !m_entries.empty();
    m_bUnsaved = true;
    return nullptr;
}

bool CServedFiles::AddServed(const char* path) { return Record(path, true, {}); }

bool CServedFiles::AddRecipients(const char* path, const std::vector<std::string>& recipients) {
    return Record(path, false, recipients);
}

bool CServedFiles::Record(const char* path, bool whole, const std::vector<std::string>& recipients) {
    Identity identity;
    if (LookAt(path, Identity(), &identity) == Look::gone) return false;
    std::lock_guard<std::mutex> lock(m_mx);
    Entry* entry = Find(path);
    if (entry == nullptr) {
        entry = &m_entries[path];
        entry->identity = identity;
    }
    entry->whole = entry->whole || whole;
    if (!entry->whole) entry->recipients.insert(recipients.begin(), recipients.end());
    else entry->recipients.clear();
    m_bAny = true;
    Save();
    return true;
}

bool CServedFiles::IsServed(const char* path) {
    if (!m_bAny.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(m_mx);
    Entry* entry = Find(path);
    return entry != nullptr && entry->whole;
}

std::set<std::string> CServedFiles::ServedRecipients(const char* path) {
    if (!m_bAny.load(std::memory_order_relaxed)) return {};
    std::lock_guard<std::mutex> lock(m_mx);
    Entry* entry = Find(path);
    return entry != nullptr ? entry->recipients : std::set<std::string>();
}

void CServedFiles::Forget(const char* path) {
    if (!m_bAny.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(m_mx);
    if (m_entries.erase(path) == 0) return;
    m_bAny = !m_entries.empty();
    Save();
}

void CServedFiles::Sweep(std::int64_t now, bool force) {
    if (!m_bAny.load(std::memory_order_relaxed) && !m_bUnsaved) return;
    std::lock_guard<std::mutex> lock(m_mx);
    if (!force && m_nLastSweep != 0 && now - m_nLastSweep < kSweepSeconds && now >= m_nLastSweep) return;
    m_nLastSweep = now;
    bool changed = false;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        Look look = LookAt(it->first.c_str(), it->second.identity);
        bool drop = look == Look::gone || look == Look::other;
        if (!drop && look == Look::same && it->second.whole) {
            if (::unlink(it->first.c_str()) == 0 || errno == ENOENT) {
                KVL::GetLogger().Notice("removed \"%s\", served earlier; its removal had failed", it->first.c_str());
                drop = true;
            }
        }
        if (drop) {
            it = m_entries.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    m_bAny = !m_entries.empty();
    if (changed || m_bUnsaved) Save();
}

std::size_t CServedFiles::GetCount() const {
    std::lock_guard<std::mutex> lock(m_mx);
    return m_entries.size();
}

std::string CServedFiles::Format() const {
    std::string text =
        "# mail files served but not removed: whole|part <device> <inode> <size> <modified> <path>, and "
        "\"+ <recipient>\" for each recipient served of a file served in part\n";
    for (const auto& [path, entry] : m_entries) {
        text += entry.whole ? "whole " : "part ";
        text += std::to_string(static_cast<unsigned long long>(entry.identity.device)) + " " +
                std::to_string(static_cast<unsigned long long>(entry.identity.inode)) + " " +
                std::to_string(static_cast<long long>(entry.identity.size)) + " " +
                std::to_string(entry.identity.modified) + " " + Escape(path) + "\n";
        if (entry.whole) continue;
        for (const std::string& recipient : entry.recipients) text += "+ " + Escape(recipient) + "\n";
    }
    return text;
}

bool CServedFiles::Save() {
    if (m_strPath.empty()) {
        m_bUnsaved = false;
        return true;
    }
    bool saved;
    if (m_entries.empty()) {
        saved = ::unlink(m_strPath.c_str()) == 0 || errno == ENOENT;
    } else {
        std::string text = Format();
        // On disk before the rename puts it in place: a crash leaves the old record or the
        // new one, never none.
        saved = KVL::CStorableFile::ReplaceWith(m_strPath.c_str(), text.data(), text.size(), "CServedFiles");
    }
    if (saved) {
        if (m_bUnsaved && !m_entries.empty())
            KVL::GetLogger().Notice("'%s' written: %zu mail files served but not removed are recorded again",
                                    m_strPath.c_str(), m_entries.size());
        m_bUnsaved = false;
        return true;
    }
    if (!m_bUnsaved)
        KVL::GetLogger().Error("could not write '%s' (%s): %zu mail files served but not removed are recorded in "
                               "memory only, and would be served again after a stop and start; written when it can be",
                               m_strPath.c_str(), std::strerror(errno), m_entries.size());
    m_bUnsaved = true;
    return false;
}

void CServedFiles::Load() {
    if (m_strPath.empty()) return;
    KVL::CTextFile file;
    KVL::CFileStamp stamp;
    if (!KVL::CStorableFile::OpenForLoad(file, m_strPath.c_str(), stamp)) {
        // Unread, the files served before could be served again: said plainly.
        if (errno != ENOENT)
            KVL::GetLogger().Error("could not read '%s' (%s): mail files served but not removed may be served again",
                                   m_strPath.c_str(), std::strerror(errno));
        return;
    }
    std::lock_guard<std::mutex> lock(m_mx);
    std::string line, path;
    Entry* last = nullptr;
    std::size_t damaged = 0;
    bool cut = false;
    while (file.ReadBoundedLine(line, kMostLine + 1, SIZE_MAX, cut)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (cut) {
            ++damaged;
            last = nullptr;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        if (line.compare(0, 2, "+ ") == 0) {
            std::string recipient;
            if (last == nullptr || last->whole || !Unescape(line.substr(2), recipient)) ++damaged;
            else last->recipients.insert(recipient);
            continue;
        }
        unsigned long long device = 0, inode = 0;
        long long size = 0, modified = 0;
        char kind[8] = {0};
        int used = 0;
        last = nullptr;
        if (std::sscanf(line.c_str(), "%5s %llu %llu %lld %lld %n", kind, &device, &inode, &size, &modified, &used) < 5 ||
            used <= 0 || (std::strcmp(kind, "whole") != 0 && std::strcmp(kind, "part") != 0) ||
            !Unescape(line.substr(static_cast<std::size_t>(used)), path)) {
            ++damaged;
            continue;
        }
        Entry& entry = m_entries[path];
        entry.identity.device = static_cast<dev_t>(device);
        entry.identity.inode = static_cast<ino_t>(inode);
        entry.identity.size = static_cast<off_t>(size);
        entry.identity.modified = modified;
        entry.whole = std::strcmp(kind, "whole") == 0;
        last = &entry;
    }
    m_bAny = !m_entries.empty();
    if (damaged != 0) KVL::GetLogger().Warning("'%s': %zu damaged lines passed over", m_strPath.c_str(), damaged);
    if (!m_entries.empty())
        KVL::GetLogger().Notice("'%s': %zu mail files served earlier but not removed are passed over",
                                m_strPath.c_str(), m_entries.size());
}

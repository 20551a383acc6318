// CServedFiles: the record of mail files served but not removed.
#include "ServedFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CLogger.h"

namespace {

// A path of the longest length, every byte escaped, and its four numbers.
constexpr std::size_t kMostLine = 3 * 4096 + 128;

// Makes a path or recipient one field with no spaces or line breaks: every byte at or below space,
// DEL and '%' becomes "%XX" in upper-case hex, and all other bytes, those above 0x7f too, pass
// unchanged; for example "a b%" becomes "a%20b%25".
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

// Gives the value of one hex digit of either case, or -1 for any other character, which makes
// Unescape reject the line.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes Escape, taking lower-case hex as well. It fails on a '%' without two characters after it
// (so "x%2" is damaged), on a non-hex digit, and on an empty result, so a line with an empty path
// or recipient counts as damaged.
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
        // For example "%25" gives 2 * 16 + 5 = 37, which is '%'; the two digits are then skipped.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return !out.empty();
}

}  // namespace

// Uses lstat, so a link is judged as itself and not by its target. ENOENT or ENOTDIR means no file
// is at the path; any other failure leaves it unknown. Otherwise device, inode, size and
// modification time are compared with the recorded identity, and any difference means another
// file. The identity found is stored in now only on success.
CServedFiles::Look CServedFiles::LookAt(const char* path, const Identity& recorded, Identity* now) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Look::gone : Look::unknown;
    Identity found;
    found.device = st.st_dev;
    found.inode = st.st_ino;
    found.size = st.st_size;
    // Seconds and nanoseconds are joined into one count of nanoseconds: 12 s and 5 ns give
    // 12000000005.
    found.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (now != nullptr) *now = found;
    return found == recorded ? Look::same : Look::other;
}

// Callers hold m_mx. An entry whose path now holds another file, or none, is erased here, and
// m_bStale makes the next Save drop its lines from the record.
CServedFiles::Entry* CServedFiles::Find(const char* path) {
    auto it = m_entries.find(path);
    if (it == m_entries.end()) return nullptr;
    Look look = LookAt(path, it->second.identity);
    // Not known to be another file (a disk error): still the one recorded.
    if (look == Look::same || look == Look::unknown) return &it->second;
    m_entries.erase(it);
    m_bAny = !m_entries.empty();
    m_bStale = true;
    return nullptr;
}

bool CServedFiles::AddServed(const char* path) { return Record(path, true, {}); }

bool CServedFiles::AddRecipients(const char* path, const std::vector<std::string>& recipients) {
    return Record(path, false, recipients);
}

// The identity is read before the lock, and the call returns false when the file is already gone,
// so nothing is recorded for it. Once an entry is whole, later calls for its recipients write
// nothing. A whole call on a partial entry drops its recipients. Only recipients not recorded
// before are appended, so a repeated recipient writes nothing, while a fresh entry always writes
// its header line.
bool CServedFiles::Record(const char* path, bool whole, const std::vector<std::string>& recipients) {
    Identity identity;
    if (LookAt(path, Identity(), &identity) == Look::gone) return false;
    std::lock_guard<std::mutex> lock(m_mx);
    Entry* entry = Find(path);
    bool fresh = entry == nullptr;
    if (fresh) {
        entry = &m_entries[path];
        entry->identity = identity;
    }
    m_bAny = true;
    std::set<std::string> added;
    if (entry->whole) {
        if (!fresh) return true;  // recorded before
    } else if (whole) {
        entry->whole = true;
        entry->recipients.clear();
    } else {
        for (const std::string& recipient : recipients)
            if (entry->recipients.insert(recipient).second) added.insert(recipient);
        if (!fresh && added.empty()) return true;
    }
    Append(path, *entry, added);
    return true;
}

// With no record path, entries live in memory only and m_bUnsaved stays false. Once a write has
// failed, appends are skipped, because the next Save rewrites the whole record from m_entries. A
// failed append logs once and sets m_bUnsaved, so later appends pass silently until a sweep saves.
void CServedFiles::Append(const std::string& path, const Entry& entry, const std::set<std::string>& recipients) {
    if (m_record.GetPath().empty() || m_bUnsaved) {
        // Not on disk yet (a record that could not be written): the next sweep writes all.
        m_bUnsaved = !m_record.GetPath().empty();
        return;
    }
    if (m_record.Append(FormatEntry(path, entry, recipients))) return;
    KVL::GetLogger().Error("could not write '%s' (%s): %zu mail files served but not removed are recorded in "
                           "memory only, and would be served again after a stop and start; written when it can be",
                           m_record.GetPath().c_str(), std::strerror(errno), m_entries.size());
    m_bUnsaved = true;
}

// The relaxed check spares the lock when nothing is recorded. A file served only in part answers
// false.
bool CServedFiles::IsServed(const char* path) {
    if (!m_bAny.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(m_mx);
    Entry* entry = Find(path);
    return entry != nullptr && entry->whole;
}

// Returns a copy of the recipients, so the caller reads them outside the lock.
std::set<std::string> CServedFiles::ServedRecipients(const char* path) {
    if (!m_bAny.load(std::memory_order_relaxed)) return {};
    std::lock_guard<std::mutex> lock(m_mx);
    Entry* entry = Find(path);
    return entry != nullptr ? entry->recipients : std::set<std::string>();
}

// Keeps the identity in m_forgotten, so that Save drops the record's lines for that same file
// without a stat, even if a new file has taken the path by then.
void CServedFiles::Forget(const char* path) {
    if (!m_bAny.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(m_mx);
    auto it = m_entries.find(path);
    if (it == m_entries.end()) return;
    m_forgotten[path] = it->second.identity;
    m_entries.erase(it);
    m_bAny = !m_entries.empty();
    // The file is gone or was rewritten: its lines say nothing of the file now at path, and
    // go at the next sweep; the last one goes at once, so that no record stays for nothing.
    m_bStale = true;
    if (m_entries.empty()) Save();
}

// Does nothing when there is nothing recorded, unsaved or stale. It runs at most once per
// kSweepSeconds unless forced or the clock went back (now earlier than m_nLastSweep), so a clock
// set back does not stall it. Entries that are gone or another file are dropped. A whole entry
// whose file is still the same is removed again, and dropped when unlink succeeds or the file
// vanished meanwhile. Entries served in part, and unknown ones, stay.
void CServedFiles::Sweep(std::int64_t now, bool force) {
    if (!m_bAny.load(std::memory_order_relaxed) && !m_bUnsaved && !m_bStale) return;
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
    // Saves only when an entry was dropped, or an earlier write failed, or lines are stale.
    if (changed || m_bUnsaved || m_bStale) Save();
}

std::size_t CServedFiles::GetCount() const {
    std::lock_guard<std::mutex> lock(m_mx);
    return m_entries.size();
}

// Writes one header line, "whole" or "part" and the four numbers and the escaped path, then one "+
// " line for each recipient passed. Append passes only the newly added recipients, while Format
// passes all of them.
std::string CServedFiles::FormatEntry(const std::string& path, const Entry& entry,
                                      const std::set<std::string>& recipients) {
    std::string text = entry.whole ? "whole " : "part ";
    text += std::to_string(static_cast<unsigned long long>(entry.identity.device)) + " " +
            std::to_string(static_cast<unsigned long long>(entry.identity.inode)) + " " +
            std::to_string(static_cast<long long>(entry.identity.size)) + " " +
            std::to_string(entry.identity.modified) + " " + Escape(path) + "\n";
    if (!entry.whole)
        for (const std::string& recipient : recipients) text += "+ " + Escape(recipient) + "\n";
    return text;
}

std::string CServedFiles::Format(const std::map<std::string, Entry>& entries) {
    // An empty map gives empty text, so an empty record has no header line either.
    if (entries.empty()) return std::string();
    std::string text =
        "# mail files served but not removed: whole|part <device> <inode> <size> <modified> <path>, and "
        "\"+ <recipient>\" for each recipient served of a file served in part\n";
    for (const auto& [path, entry] : entries) text += FormatEntry(path, entry, entry.recipients);
    return text;
}

// With no record path this only clears the pending flags. Otherwise Rewrite hands the lambda the
// record's current text, so lines written by another process meanwhile survive the merge.
bool CServedFiles::Save() {
    if (m_record.GetPath().empty()) {
        m_bUnsaved = m_bStale = false;
        m_forgotten.clear();
        return true;
    }
    // Made from the file as it is now, under its lock: what another process recorded meanwhile
    // stays, and so does what is recorded here, less the files gone or replaced.
    auto rewrite = [this](const std::string& lines) {
        std::map<std::string, Entry> kept;
        Parse(lines, kept);
        for (auto it = kept.begin(); it != kept.end();) {
            auto forgotten = m_forgotten.find(it->first);
            // A path still held here is kept for the merge below. A forgotten file with the same
            // identity is dropped without a stat. Any other path is checked on disk: gone or
            // another file drops it, while unknown keeps it.
            Look look = m_entries.count(it->first) != 0 ? Look::same
                        : forgotten != m_forgotten.end() && forgotten->second == it->second.identity
                            ? Look::gone
                            : LookAt(it->first.c_str(), it->second.identity);
            it = look == Look::gone || look == Look::other ? kept.erase(it) : std::next(it);
        }
        // The entry held here wins, but when the disk line has the same identity, a whole flag
        // from either side makes it whole, and otherwise the recipients of both are joined.
        for (const auto& [path, entry] : m_entries) {
            Entry& merged = kept[path];
            bool same = merged.identity == entry.identity;
            bool whole = entry.whole || (same && merged.whole);
            std::set<std::string> recipients = same ? merged.recipients : std::set<std::string>();
            merged = entry;
            merged.whole = whole;
            if (whole) merged.recipients.clear();
            else merged.recipients.insert(recipients.begin(), recipients.end());
        }
        // m_entries takes the merged set, so files recorded by other processes become known here
        // too.
        m_entries = std::move(kept);
        return Format(m_entries);
    };
    if (m_record.Rewrite(rewrite)) {
        if (m_bUnsaved && !m_entries.empty())
            KVL::GetLogger().Notice("'%s' written: %zu mail files served but not removed are recorded again",
                                    m_record.GetPath().c_str(), m_entries.size());
        m_bAny = !m_entries.empty();
        m_bUnsaved = m_bStale = false;
        m_forgotten.clear();
        return true;
    }
    // The failure is logged only on the first failure, not again while it lasts.
    if (!m_bUnsaved)
        KVL::GetLogger().Error("could not write '%s' (%s): %zu mail files served but not removed are recorded in "
                               "memory only, and would be served again after a stop and start; written when it can be",
                               m_record.GetPath().c_str(), std::strerror(errno), m_entries.size());
    m_bUnsaved = true;
    return false;
}

// Returns the number of damaged lines, which are skipped. A damaged or too-long line also cuts off
// the "+ " lines that follow it, because last is reset.
std::size_t CServedFiles::Parse(const std::string& text, std::map<std::string, Entry>& entries) {
    std::string path;
    Entry* last = nullptr;
    std::size_t damaged = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // CRLF line ends are read as well as LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMostLine) {
            ++damaged;
            last = nullptr;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        // A recipient line belongs only to the last good header of a file served in part; with
        // none, or under a whole one, it counts as damaged.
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
        // The four numbers must all be read, since sscanf's count leaves out %n. used then marks
        // where the path starts, after the spaces, and used <= 0 means the line ended before the
        // path.
        if (std::sscanf(line.c_str(), "%5s %llu %llu %lld %lld %n", kind, &device, &inode, &size, &modified, &used) < 5 ||
            used <= 0 || (std::strcmp(kind, "whole") != 0 && std::strcmp(kind, "part") != 0) ||
            !Unescape(line.substr(static_cast<std::size_t>(used)), path)) {
            ++damaged;
            continue;
        }
        Identity identity;
        identity.device = static_cast<dev_t>(device);
        identity.inode = static_cast<ino_t>(inode);
        identity.size = static_cast<off_t>(size);
        identity.modified = modified;
        Entry& entry = entries[path];
        // A later line of the same file adds to what an earlier one recorded; one of another
        // file at the same path replaces it.
        if (!(entry.identity == identity)) entry = Entry();
        entry.identity = identity;
        // Once an entry is whole it stays whole, and the recipients it recorded are cleared.
        entry.whole = entry.whole || std::strcmp(kind, "whole") == 0;
        if (entry.whole) entry.recipients.clear();
        last = &entry;
    }
    return damaged;
}

// A missing record (ENOENT) is silent. Other read failures are logged and leave m_entries as it
// is. Parsed lines are merged into m_entries under the lock.
void CServedFiles::Load() {
    if (m_record.GetPath().empty()) return;
    std::string text;
    if (!m_record.Read(text)) {
        // Unread, the files served before could be served again: said plainly.
        if (errno != ENOENT)
            KVL::GetLogger().Error("could not read '%s' (%s): mail files served but not removed may be served again",
                                   m_record.GetPath().c_str(), std::strerror(errno));
        return;
    }
    std::lock_guard<std::mutex> lock(m_mx);
    std::size_t damaged = Parse(text, m_entries);
    m_bAny = !m_entries.empty();
    if (damaged != 0)
        KVL::GetLogger().Warning("'%s': %zu damaged lines passed over", m_record.GetPath().c_str(), damaged);
    if (!m_entries.empty())
        KVL::GetLogger().Notice("'%s': %zu mail files served earlier but not removed are passed over",
                                m_record.GetPath().c_str(), m_entries.size());
}

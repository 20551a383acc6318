// Reading the pairs in force and changing single lines of configuration and list files.
#include "webadmin/MapEx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <strings.h>

#include "common/AccountMailbox.h"
#include "kvl/CFile.h"
#include "kvl/CFileStatus.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"

namespace {

// The characters Trimmed strips from both ends: space, tab, carriage return, line feed, vertical
// tab and form feed.
const char* const kBlanks = " \t\r\n\v\f";

// Empty or all-blank text gives an empty string. Example: " a b \r" has first 1 and last 3, so
// substr(1, 3) gives "a b".
std::string Trimmed(const std::string& text) {
    std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// An unset or empty variable gives an empty path, which both LoadFromConfigDir methods treat as
// failure. A slash is added only when the folder lacks one, so "/etc/m" and "/etc/m/" both give
// "/etc/m/<fileName>".
std::string JoinConfigPath(const char* fileName, const char* envVarName) {
    const char* folder = std::getenv(envVarName);
    if (folder == nullptr || *folder == 0) return std::string();
    std::string path = folder;
    if (path.back() != '/') path += '/';
    return path + fileName;
}

// Every line, the last included, gets a trailing '\n', so a file read by ReadLines and joined
// again ends in a newline even if it had none; an empty vector gives an empty text.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

// Holds the named lock of a file for one read-change-write.
class CFileLock {
public:
    // The lock name comes from the path string through ConfigFileLockName, so every writer using
    // the same path shares one lock. It is taken here and released by the destructor, covering the
    // whole enclosing scope.
    explicit CFileLock(const std::string& path) : m_mutex(ConfigFileLockName(path.c_str())) { m_mutex.Lock(); }
    ~CFileLock() { m_mutex.Unlock(); }

private:
    KVL::CMutex m_mutex;
};

}  // namespace

KVL::CString ConfigFileLockName(const char* path) { return MakeMutexName(path); }

// The temporary name is always "<path>.tmp"; both Save methods call this while holding the file's
// named lock.
bool ReplaceFileContents(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    int fd = KVL::CFile::CreateFresh(temp.c_str(), O_WRONLY, 0600);
    if (fd < 0) return false;
    // Gives the new file the owner and mode of an existing file at path, as the header's
    // 0600-or-old-mode rule states.
    KVL::CFile::KeepOwnerAndMode(fd, path.c_str());
    const char* p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    // Loops until every byte is written. A short write advances p and lowers left, EINTR retries,
    // and a zero result or any other error ends the loop with ok false.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The new text is on disk before it replaces the old file: a crash leaves one or the other.
    if (ok && ::fsync(fd) != 0) ok = false;
    // close runs even after a failed write, and a close error also fails the save.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    // On any failure the temporary file is removed, so path keeps its old contents.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// Consecutive delimiters yield no empty pieces, and a null text adds nothing. Example: "a,,b; c"
// with ",; " gives "a", "b", "c".
void CStringListEx::AddTokens(const char* text, const char* delimiters) {
    if (text == nullptr) return;
    std::string piece;
    for (const char* p = text;; ++p) {
        // The terminating NUL counts as one more delimiter, so the last piece is pushed before the
        // loop ends.
        if (*p == 0 || std::strchr(delimiters, *p) != nullptr) {
            if (!piece.empty()) push_back(piece);
            piece.clear();
            if (*p == 0) break;
        } else {
            piece += *p;
        }
    }
}

// On a list already in byte order this keeps it sorted and free of duplicates. For ["a","c"],
// adding "b" inserts before "c", adding "c" does nothing and adding "d" appends.
void CStringListEx::AddSorted(const std::string& text) {
    for (auto it = begin(); it != end(); ++it) {
        int order = std::strcmp(it->c_str(), text.c_str());
        if (order == 0) return;
        if (order > 0) {
            insert(it, text);
            return;
        }
    }
    push_back(text);
}

// The line is cut at its first '#' before any quote is looked at, so a '#' inside quotes also
// starts a comment. A quoted key runs to the next quote, and the separator is the first ':' after
// it; text between them is dropped. Example: "\"a:b\": x # c" gives key "a:b" and value "x".
bool CStorableMap::ParseLine(const std::string& line, std::string& key, std::string& value) {
    std::string text = Trimmed(line);
    std::size_t hash = text.find('#');
    if (hash != std::string::npos) text.erase(hash);
    std::size_t sep;
    if (text.size() >= 2 && text[0] == '"') {
        std::size_t close = text.find('"', 1);
        if (close == std::string::npos) return false;
        sep = text.find(':', close + 1);
        if (sep == std::string::npos) return false;
        key = text.substr(1, close - 1);
    } else {
        sep = text.find(':');
        if (sep == std::string::npos) return false;
        key = text.substr(0, sep);
    }
    value = Trimmed(text.substr(sep + 1));
    key = Trimmed(key);
    // An empty key or an empty value means no pair, so a line "key:" on its own is not read.
    return !key.empty() && !value.empty();
}

std::string CStorableMap::FormatLine(const std::string& key, const std::string& value) {
    // Quotes the key only when it holds ':', the one case ParseLine needs quotes for. Example: key
    // "a:b" with value "x" gives "\"a:b\":\tx".
    std::string written = key.find(':') == std::string::npos ? key : "\"" + key + "\"";
    return written + ":\t" + value;
}

bool CStorableMap::ValidatePair(std::string&, std::string&) { return true; }

bool CStorableMap::KeyEquals(const std::string& a, const std::string& b) const {
    return m_bIgnoreCase ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
}

// Searches linearly in file order, so the first matching pair wins; returns -1 when there is none.
int CStorableMap::IndexOf(const std::string& key) const {
    for (std::size_t i = 0; i < m_pairs.size(); ++i)
        if (KeyEquals(m_pairs[i].first, key)) return static_cast<int>(i);
    return -1;
}

// Appends to lines rather than replacing them. A trailing CR is dropped, so CRLF files parse like
// LF files. Reaching end of file is success; only a stream error fails.
bool CStorableMap::ReadLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return !in.bad();
}

bool CStorableMap::Load(const char* path) {
    m_strPath = path ? path : "";
    KVL::CFileStamp stamp = KVL::CFileStamp::Of(m_strPath.c_str());
    // A stamp equal to the default one counts as no file. Both early returns leave the earlier
    // pairs in place, but m_strPath already names the new path.
    if (stamp == KVL::CFileStamp{}) return false;
    std::vector<std::string> lines;
    if (!ReadLines(m_strPath, lines)) return false;
    m_stamp = stamp;
    m_pairs.clear();
    m_changes.clear();
    m_lines = lines;
    // The hook runs after m_lines holds the new text but before any pair is read; false leaves the
    // map empty and m_bLoaded unchanged.
    if (!OnBeforeRead()) return false;
    std::string key, value;
    for (const std::string& line : lines) {
        if (!ReadPair(line, key, value)) continue;
        // The first line of a key is the one in force, for the servers as for the pages.
        if (IndexOf(key) >= 0) continue;
        std::string checkedKey = key, checkedValue = value;
        if (!ValidatePair(checkedKey, checkedValue)) continue;
        // ValidatePair may rewrite the key, so the rewritten key is checked again: of two lines
        // whose keys validate to the same key, only the first is kept.
        if (IndexOf(checkedKey) >= 0) continue;
        m_pairs.emplace_back(checkedKey, checkedValue);
    }
    m_bLoaded = true;
    return true;
}

bool CStorableMap::LoadFromConfigDir(const char* fileName, const char* envVarName) {
    std::string path = JoinConfigPath(fileName, envVarName);
    if (path.empty()) return false;
    return Load(path.c_str());
}

bool CStorableMap::HasChanged() {
    KVL::CFileStamp now = KVL::CFileStamp::Of(m_strPath.c_str());
    // A file whose stamp cannot be taken never counts as changed. The default stamp is still
    // remembered, so the next readable stamp differs from it and reports a change.
    bool changed = now != KVL::CFileStamp{} && now != m_stamp;
    m_stamp = now;
    return changed;
}

bool CStorableMap::Lookup(const std::string& key, std::string& value) const {
    int i = IndexOf(key);
    if (i < 0) return false;
    value = m_pairs[static_cast<std::size_t>(i)].second;
    return true;
}

bool CStorableMap::Contains(const std::string& key) const { return IndexOf(key) >= 0; }

void CStorableMap::SetAt(const std::string& key, const std::string& value) {
    int i = IndexOf(key);
    if (i >= 0) m_pairs[static_cast<std::size_t>(i)].second = value;
    else m_pairs.emplace_back(key, value);
    // Every call is logged, even for an unchanged value. Setting a key twice replays both changes
    // at save, in order, so the later value ends up in the file.
    m_changes.push_back({key, value, false});
}

bool CStorableMap::RemoveKey(const std::string& key) {
    int i = IndexOf(key);
    // A missing key returns false and adds nothing to the change log.
    if (i < 0) return false;
    m_pairs.erase(m_pairs.begin() + i);
    m_changes.push_back({key, std::string(), true});
    return true;
}

// Replays the log in order. For each change, every line whose key matches by ReadPair and
// KeyEquals is considered: a removal erases all of them, while a set rewrites only the first. A
// set that matches no line is appended. Comments and lines without a pair never match, so they
// stay byte for byte.
void CStorableMap::ApplyChanges(std::vector<std::string>& lines) const {
    std::string key, value;
    for (const CChange& change : m_changes) {
        bool done = false;
        for (auto it = lines.begin(); it != lines.end();) {
            if (!ReadPair(*it, key, value) || !KeyEquals(key, change.key)) {
                ++it;
                continue;
            }
            if (change.remove) {
                it = lines.erase(it);
                continue;
            }
            // done stays true after the first match, so later duplicate lines keep their old text
            // and the first line stays the one in force.
            if (!done) *it = FormatLine(change.key, change.value);
            done = true;
            ++it;
        }
        if (!change.remove && !done) lines.push_back(FormatLine(change.key, change.value));
    }
}

std::string CStorableMap::GetLoadedText() const { return JoinLines(m_lines); }

std::string CStorableMap::GetChangedText() const {
    std::vector<std::string> lines = m_lines;
    // Works on a copy, so neither m_lines nor the change log changes.
    ApplyChanges(lines);
    return JoinLines(lines);
}

// An empty FAccept is never called, so this save is judged only by whether it wrote.
bool CStorableMap::Save() { return Save(FAccept()) == EUpdate::kDone; }

CStorableMap::EUpdate CStorableMap::Save(const FAccept& accept, const FFinish& finish) {
    // A map that never got a path cannot save.
    if (m_strPath.empty()) return EUpdate::kNotSaved;
    CFileLock lock(m_strPath);
    std::vector<std::string> lines;
    struct stat st {};
    // The file as it is now, so a change another page saved meanwhile stays.
    if (::stat(m_strPath.c_str(), &st) == 0 && !ReadLines(m_strPath, lines)) return EUpdate::kNotSaved;
    std::vector<std::string> changed = lines;
    ApplyChanges(changed);
    // accept sees both texts joined exactly as ReplaceFileContents would write them.
    if (accept && !accept(JoinLines(lines), JoinLines(changed))) return EUpdate::kRefused;
    bool written = ReplaceFileContents(m_strPath, JoinLines(changed));
    if (!written) KVL::GetLogger().Error("could not save \"%s\": %s", m_strPath.c_str(), std::strerror(errno));
    // finish runs whether or not the write succeeded, still under the lock.
    if (finish) finish(written);
    if (!written) return EUpdate::kNotSaved;
    // Only after a successful write: the log is cleared and the written lines become the loaded
    // ones, so later texts and saves start from them. The stamp is taken again so HasChanged does
    // not report this save.
    m_changes.clear();
    m_lines = changed;
    m_stamp = KVL::CFileStamp::Of(m_strPath.c_str());
    return EUpdate::kDone;
}

CStorableMap::EUpdate CStorableMap::Update(const std::string& path, bool mayCreate,
                                          const std::function<bool()>& edit) {
    // The named lock is taken again by Save in this thread: it counts, so the load, the
    // edit and the save are one step for every other writer.
    CFileLock lock(path);
    struct stat st {};
    // Load also sets m_strPath, so Save writes to path even for a new file. With mayCreate, only a
    // file that does not exist starts as an empty map; an existing file that cannot be loaded
    // gives kNotLoaded.
    if (!Load(path.c_str())) {
        if (!mayCreate || ::stat(path.c_str(), &st) == 0) return EUpdate::kNotLoaded;
        m_pairs.clear();
        m_changes.clear();
        m_lines.clear();
        m_bLoaded = true;
    }
    // A refusal writes nothing, but the edit's changes stay in the map and its log.
    if (!edit()) return EUpdate::kRefused;
    return Save() ? EUpdate::kDone : EUpdate::kNotSaved;
}

int CConfigMap::GetInt(const char* key, int def) const {
    std::string value;
    if (!Lookup(key, value)) return def;
    // atoi gives 0 for text that is not a number and 12 for "12abc"; only a missing key gives def.
    return std::atoi(value.c_str());
}

std::string CConfigMap::GetString(const char* key, const char* def) const {
    std::string value;
    // A null def gives an empty string.
    if (!Lookup(key, value)) return def ? def : "";
    return value;
}

// Unlike the map, no copy of the lines is kept. Each entry is a line with its comment cut and
// blanks trimmed, and blank lines are skipped. If the file cannot be opened, the earlier entries
// and changes stay, though the path is already replaced.
bool CStorableList::Load(const char* path) {
    m_strPath = path ? path : "";
    std::ifstream in(m_strPath, std::ios::binary);
    if (!in) return false;
    m_entries.clear();
    m_changes.clear();
    std::string line;
    while (std::getline(in, line)) {
        std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trimmed(line);
        if (!line.empty()) m_entries.push_back(line);
    }
    m_bLoaded = true;
    return true;
}

bool CStorableList::LoadFromConfigDir(const char* fileName, const char* envVarName) {
    std::string path = JoinConfigPath(fileName, envVarName);
    if (path.empty()) return false;
    return Load(path.c_str());
}

int CStorableList::FindNoCase(const std::string& text) const {
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (strcasecmp(m_entries[i].c_str(), text.c_str()) == 0) return static_cast<int>(i);
    return -1;
}

void CStorableList::AddTail(const std::string& entry) {
    // No duplicate check happens here; Save skips the append when the file already holds the entry
    // in any letter case.
    m_entries.push_back(entry);
    m_changes.emplace_back(entry, true);
}

bool CStorableList::RemoveNoCase(const std::string& text) {
    int i = FindNoCase(text);
    if (i < 0) return false;
    // Logs the entry as stored, not as given, so Save looks first for the line's own spelling.
    m_changes.emplace_back(m_entries[static_cast<std::size_t>(i)], false);
    m_entries.erase(m_entries.begin() + i);
    return true;
}

// Unlike CStorableMap::Save, a missing or unreadable file reads as empty and the save goes on.
bool CStorableList::Save() {
    if (m_strPath.empty()) return false;
    CFileLock lock(m_strPath);
    std::vector<std::string> lines;
    {
        std::ifstream in(m_strPath, std::ios::binary);
        std::string line;
        while (in && std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    // The entry a line holds, cut and trimmed as Load does it; a line without '#' is kept whole
    // because find returns npos.
    auto entryOf = [](const std::string& line) {
        std::string text = line.substr(0, line.find('#'));
        return Trimmed(text);
    };
    for (const auto& [entry, add] : m_changes) {
        // A removal takes the first line of the entry as written; an addition is appended
        // unless the entry is there already in some letter case.
        auto it = lines.begin();
        while (it != lines.end() && entryOf(*it) != entry) ++it;
        // When no line has the exact spelling, a removal falls back to any letter case. Only the
        // first matching line goes; later duplicates stay.
        if (!add && it == lines.end()) {
            it = lines.begin();
            while (it != lines.end() && strcasecmp(entryOf(*it).c_str(), entry.c_str()) != 0) ++it;
        }
        if (!add) {
            if (it != lines.end()) lines.erase(it);
            continue;
        }
        bool present = false;
        for (const std::string& line : lines)
            if (strcasecmp(entryOf(line).c_str(), entry.c_str()) == 0) present = true;
        if (!present) lines.push_back(entry);
    }
    if (!ReplaceFileContents(m_strPath, JoinLines(lines))) {
        KVL::GetLogger().Error("could not save \"%s\": %s", m_strPath.c_str(), std::strerror(errno));
        return false;
    }
    // m_entries is not read back from the written file; only the log is cleared.
    m_changes.clear();
    return true;
}

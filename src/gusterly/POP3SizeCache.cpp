// The maildrop's size cache file: one line per mail file, sorted by name, and a last line
// with the count and a checksum of everything before it.
//
//   tolvane pop3 sizes 1
//   <inode> <size> <mtime ns> <ctime ns> <octets> <name>
//   end <count> <FNV-1a 64 of the lines above, hex>
#include "gusterly/POP3SizeCache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/AccountLock.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

constexpr std::string_view kHeader = "tolvane pop3 sizes 1\n";
// Far beyond any real maildrop's cache; a bigger file is not ours.
constexpr std::int64_t kMaxFileSize = 256LL * 1024 * 1024;
// A delivery holds the account lock for moments; past this the file stays as it is.
constexpr KVL::DWORD kAccountLockWaitMs = 2000;

std::uint64_t Checksum(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// A decimal number ended by a blank; advances past the blank.
template <class T>
bool TakeNumber(std::string_view& line, T& value) {
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || end == line.data() || end == line.data() + line.size() || *end != ' ') return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
    return true;
}

// What RETR sends of a file lies between its size without NULs (none fewer than no bytes)
// and every byte a lone line end that grows into CR LF.
bool Plausible(const SPOP3FileKey& key, std::int64_t octets) {
    return key.nSize >= 0 && octets >= 0 && octets <= 2 * key.nSize;
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Readers see the old file or the new one, whole; a crash leaves at most the temporary.
void ReplaceFile(const KVL::CString& path, const std::string& out) {
    std::string temp = std::string(path.GetBuffer(), path.GetLength()) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        KVL::GetLogger().Info("could not write \"%s\" (error=%s)", path.GetBuffer(), KVL::DescribeErrno(errno).c_str());
        return;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, out);
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path) != 0) {
        KVL::GetLogger().Info("could not write \"%s\" (error=%s)", path.GetBuffer(), KVL::DescribeErrno(errno).c_str());
        ::unlink(temp.c_str());
    }
}

}  // namespace

CPOP3SizeCache::CPOP3SizeCache(const char* folder, int folderHandle) : m_strFolder(folder), m_fdFolder(folderHandle) {}

KVL::CString CPOP3SizeCache::GetPath() const { return KVL::CFile::CombinePath(kFileName, m_strFolder); }

void CPOP3SizeCache::Load() {
    m_text.clear();
    m_entries.clear();
    int fd = ::openat(m_fdFolder, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxFileSize;
    if (ok) {
        m_text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t used = 0;
        while (used < m_text.size()) {
            ssize_t n = ::read(fd, m_text.data() + used, m_text.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        ok = used == m_text.size();
    }
    ::close(fd);
    if (!ok || !Parse()) {
        if (ok) KVL::GetLogger().Info("\"%s\" is damaged or not a size cache, ignored", GetPath().GetBuffer());
        m_entries.clear();
        std::string().swap(m_text);
    }
}

bool CPOP3SizeCache::Parse() {
    std::string_view text(m_text);
    if (text.substr(0, kHeader.size()) != kHeader) return false;
    std::size_t pos = kHeader.size();
    for (;;) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return false;
        std::string_view line = text.substr(pos, end - pos);
        if (line.substr(0, 4) == "end ") {
            // The checksum covers every byte before this line; nothing may follow it.
            std::string_view rest = line.substr(4);
            std::size_t count = 0;
            std::uint64_t sum = 0;
            if (!TakeNumber(rest, count) || count != m_entries.size()) return false;
            auto [last, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), sum, 16);
            return ec == std::errc() && last == rest.data() + rest.size() && rest.size() == 16 &&
                   end + 1 == text.size() && sum == Checksum(text.substr(0, pos));
        }
        Entry entry{};
        if (!TakeNumber(line, entry.key.nInode) || !TakeNumber(line, entry.key.nSize) ||
            !TakeNumber(line, entry.key.nModifiedNs) || !TakeNumber(line, entry.key.nChangedNs) ||
            !TakeNumber(line, entry.nOctets) || line.empty() || !Plausible(entry.key, entry.nOctets))
            return false;
        entry.name = line;
        // Strictly ascending names: one entry per name, found by a binary search.
        if (!m_entries.empty() && !(m_entries.back().name < entry.name)) return false;
        m_entries.push_back(entry);
        pos = end + 1;
    }
}

bool CPOP3SizeCache::Find(std::string_view name, const SPOP3FileKey& key, std::int64_t& octets) {
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), name,
                               [](const Entry& entry, std::string_view n) { return entry.name < n; });
    if (it == m_entries.end() || it->name != name || !(it->key == key)) return false;
    it->bWanted = true;
    octets = it->nOctets;
    return true;
}

void CPOP3SizeCache::Add(std::string_view name, const SPOP3FileKey& key, std::int64_t octets, std::int64_t startedNs) {
    // A name with a line end cannot stand in a line; such a file is counted every time.
    if (name.empty() || name.find('\n') != std::string_view::npos || !Plausible(key, octets)) return;
    // A change within the time stamp's granularity after the count would keep the key.
    if (key.nModifiedNs > startedNs - kSettleNs || key.nChangedNs > startedNs - kSettleNs) return;
    m_added.push_back(Added{std::string(name), key, octets});
}

void CPOP3SizeCache::Save() {
    bool changed = !m_added.empty();
    for (const Entry& entry : m_entries) changed = changed || !entry.bWanted;
    if (!changed) return;

    struct Line {
        std::string_view name;
        const SPOP3FileKey* key;
        std::int64_t nOctets;
    };
    std::vector<Line> lines;
    lines.reserve(m_entries.size() + m_added.size());
    for (const Entry& entry : m_entries)
        if (entry.bWanted) lines.push_back(Line{entry.name, &entry.key, entry.nOctets});
    for (const Added& added : m_added) lines.push_back(Line{added.name, &added.key, added.nOctets});
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.name < b.name; });
    lines.erase(std::unique(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.name == b.name; }),
                lines.end());

    std::string out(kHeader);
    out.reserve(lines.size() * 80 + 64);
    char number[160];
    for (const Line& line : lines) {
        const SPOP3FileKey& key = *line.key;
        int n = std::snprintf(number, sizeof number, "%llu %lld %lld %lld %lld ",
                              static_cast<unsigned long long>(key.nInode), static_cast<long long>(key.nSize),
                              static_cast<long long>(key.nModifiedNs), static_cast<long long>(key.nChangedNs),
                              static_cast<long long>(line.nOctets));
        out.append(number, static_cast<std::size_t>(n));
        out.append(line.name);
        out += '\n';
    }
    int n = std::snprintf(number, sizeof number, "end %zu %016llx\n", lines.size(),
                          static_cast<unsigned long long>(Checksum(out)));
    out.append(number, static_cast<std::size_t>(n));

    // Made in the account folder under the account lock, so that a removal of the account
    // takes it along; an account in use for long, or gone, keeps the file as it is, and
    // one made again under the name meanwhile gets none.
    CAccountLock lock(m_strFolder);
    if (!lock.Lock(kAccountLockWaitMs)) {
        KVL::GetLogger().Info("could not write \"%s\" (error=%s)", GetPath().GetBuffer(),
                              KVL::DescribeErrno(errno).c_str());
        return;
    }
    if (!lock.IsAccountFolder(m_fdFolder)) {
        lock.Unlock();
        return;
    }
    ReplaceFile(GetPath(), out);
    lock.Unlock();
}

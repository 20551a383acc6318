// Whole mail files: reading them (all, the header block, or the header block with the body
// left in the file), and writing them beside their name and renaming, under the mail
// file's named lock.
#include "common/Message.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ExceptionLog.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"

namespace {

const char kFile[] = "Common/Message";
constexpr KVL::DWORD kWaitTimeout = 258;  // the system's code for a wait that timed out
constexpr int kReadChunk = 65536;
// Mail file locks are spread over a fixed set of names, so the lock folder stays small
// however many mail files come and go; two files rarely share one.
constexpr unsigned kLockStripes = 4096;

void LogFileException(const KVL::CFileException& e, int line) { LogCaughtException(e, kFile, line); }

// A line of blanks only: unless it continues a header line, it ends the header block.
bool IsBlankLine(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
    return true;
}

// Reads the file from its start: all of it, or for headersOnly at least through the line
// that ends the header block. The buffer is sized from the file once (a file that grows
// meanwhile doubles it), so reading is linear in the size of the mail.
void ReadFile(KVL::CFile& file, CByteArray& data, bool headersOnly) {
    data.RemoveAll();
    long long total = file.Seek(0, 2);
    file.Seek(0, 0);
    if (total > INT_MAX - 1) KVL::ThrowOutOfMemoryException(kFile, 219);
    // One byte more than the file holds, so that its end is seen without a second grow.
    long long capacity = headersOnly ? std::min<long long>(total + 1, kReadChunk) : total + 1;
    if (capacity < kReadChunk / 16) capacity = kReadChunk / 16;
    data.SetSize(static_cast<int>(capacity));
    std::size_t used = 0, lineStart = 0;
    for (;;) {
        if (used == ByteCount(data)) {
            long long grown = static_cast<long long>(used) * 2;
            if (grown > INT_MAX) grown = INT_MAX;
            if (grown <= static_cast<long long>(used)) KVL::ThrowOutOfMemoryException(kFile, 219);
            data.SetSize(static_cast<int>(grown));
        }
        std::size_t room = ByteCount(data) - used;
        int n = file.Read(data.GetData() + used, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        if (!headersOnly) continue;
        const std::uint8_t* bytes = data.GetData();
        bool ended = false;
        for (;;) {
            const void* nl = std::memchr(bytes + lineStart, '\n', used - lineStart);
            if (nl == nullptr) break;
            std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - bytes);
            std::string_view line(reinterpret_cast<const char*>(bytes) + lineStart, end - lineStart);
            // A line that is blank and no continuation ends the header block.
            if (line.empty() || (line[0] != ' ' && line[0] != '\t' && IsBlankLine(line))) {
                ended = true;
                break;
            }
            lineStart = end + 1;
        }
        if (ended) break;
    }
    data.SetSize(static_cast<int>(used));
}

// FNV-1a: a hash that every program of the suite computes alike.
std::uint64_t StableHash(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The absolute form of path with "//", "/./" and "/../" resolved, and the folder's
// symbolic links resolved when the folder exists: one file, one spelling.
std::string FullPath(const char* path) {
    std::string text = path ? path : "";
    if (text.empty() || text[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) != nullptr) text = std::string(cwd) + "/" + text;
    }
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        out += "/" + part;
    }
    if (out.empty()) return "/";
    std::size_t slash = out.rfind('/');
    std::string folder = slash == 0 ? "/" : out.substr(0, slash);
    if (char* real = realpath(folder.c_str(), nullptr)) {
        std::string resolved = real;
        std::free(real);
        return (resolved == "/" ? "" : resolved) + out.substr(slash);
    }
    return out;
}

// Makes a new name visible only when no file of that name exists.
bool RenameNoReplace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    if (link(from, to) != 0) return false;
    unlink(from);
    return true;
}

void SyncFolder(const char* path) {
    std::string folder = path;
    std::size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Holds the named lock of one mail file for a scope.
class CMailFileLock {
public:
    explicit CMailFileLock(const char* path) : m_mutex(CMessage::MakeLockName(path)) {
        m_bLocked = m_mutex.Lock(CMessage::kLockTimeout);
    }
    ~CMailFileLock() {
        if (m_bLocked) m_mutex.Unlock();
    }
    bool IsLocked() const { return m_bLocked; }

private:
    KVL::CMutex m_mutex;
    bool m_bLocked;
};

std::atomic<unsigned> g_queueFileCounter{0};

}  // namespace

bool CMessage::Read(KVL::CFile& file, bool headersOnly) {
    try {
        CByteArray data;
        ReadFile(file, data, headersOnly);
        std::size_t bodyStart = 0;
        ParseMail(data.GetData(), ByteCount(data), bodyStart);
        if (headersOnly) return true;
        if (bodyStart > 0) data.RemoveAt(0, static_cast<int>(bodyStart));
        m_body = std::move(data);
        return NormalizeLineEnds();
    } catch (const KVL::CFileException& e) {
        LogFileException(e, 247);
        return false;
    } catch (const KVL::COutOfMemoryException&) {
        m_body.RemoveAll();
        KVL::GetLogger().Error("insufficient memory in %s:%d", kFile, 233);
        return false;
    }
}

bool CMessage::ReadHeaders(KVL::CFile& file, std::size_t& bodyStart) {
    bodyStart = 0;
    try {
        CByteArray data;
        ReadFile(file, data, true);
        return ParseMail(data.GetData(), ByteCount(data), bodyStart);
    } catch (const KVL::CFileException& e) {
        LogFileException(e, __LINE__);
        return false;
    } catch (const KVL::COutOfMemoryException&) {
        KVL::GetLogger().Error("insufficient memory in %s:%d", kFile, __LINE__);
        return false;
    }
}

bool CMessage::ReadKeepingBody(KVL::CFile& file) {
    std::size_t bodyStart = 0;
    if (!ReadHeaders(file, bodyStart)) return false;
    try {
        long long size = file.Seek(0, 2);
        std::uint64_t start = std::min<std::uint64_t>(bodyStart, static_cast<std::uint64_t>(size));
        SetBodyFile(std::make_shared<CBodyFile>(file.GetHandle(), start, static_cast<std::uint64_t>(size) - start));
        return true;
    } catch (const KVL::CFileException& e) {
        LogFileException(e, __LINE__);
        return false;
    }
}

namespace {
class CFileSink : public IByteSink {
public:
    explicit CFileSink(KVL::CFile& file) : m_file(file) {}
    void Put(const char* data, std::size_t size) override {
        for (std::size_t done = 0; done < size;) {
            int piece = static_cast<int>(std::min<std::size_t>(size - done, 1 << 30));
            m_file.Write(data + done, piece);
            done += static_cast<std::size_t>(piece);
        }
    }

private:
    KVL::CFile& m_file;
};
}  // namespace

bool CMessage::Write(KVL::CFile& file, int mode) const {
    try {
        KVL::CString headers;
        GetHeaders(headers, mode);
        file.Write(headers.GetBuffer(), static_cast<int>(headers.GetLength()));
        // A mail file holds CR LF line ends only, whatever a program put into the body.
        // The body is written as it is: transparency dots and the end-of-data line are
        // taken off where mail is received, so a last line "." belongs to the mail.
        CFileSink sink(file);
        WriteBody(sink);
        return true;
    } catch (const KVL::CFileException& e) {
        LogFileException(e, 411);
        return false;
    } catch (const KVL::COutOfMemoryException&) {
        KVL::GetLogger().Error("insufficient memory in %s:%d", kFile, __LINE__);
        return false;
    }
}

KVL::CString CMessage::MakeLockName(const char* path) {
    std::string full = FullPath(path);
    KVL::CString name;
    name.Format("mailfile-%03x", static_cast<unsigned>(StableHash(full) % kLockStripes));
    return name;
}

bool CMessage::Save(const char* path, int mode) const { return SaveFile(path, mode, true); }

bool CMessage::SaveNew(const char* path, int mode) const { return SaveFile(path, mode, false); }

bool CMessage::SaveFile(const char* path, int mode, bool replace) const {
    if (path == nullptr || *path == 0) return false;
    CMailFileLock lock(path);
    if (!lock.IsLocked()) {
        KVL::GetLogger().Error("CMutex::Lock failed in %s:%d, error=%d", kFile, 431, static_cast<int>(kWaitTimeout));
        return false;
    }
    if (!replace && access(path, F_OK) == 0) return false;
    // The mail is written beside its final name and renamed over it only when it is whole
    // on disk: a crash at any point leaves either the old mail or the new one, never a
    // truncated file. Writers of one path hold its lock, so the temporary name is theirs.
    KVL::CString temp = KVL::CString(path) + ".tmp";
    {
        KVL::CFile file;
        try {
            // A leftover of a crashed writer is cleared; a planted link is never followed.
            file.Open(temp, KVL::CFile::typeBinary | KVL::CFile::modeFresh | KVL::CFile::modeWrite |
                                KVL::CFile::shareExclusive,
                      0600);
        } catch (const KVL::CFileException&) {
            return false;
        }
        // A replaced mail keeps its permission bits and owner.
        KVL::CFile::KeepOwnerAndMode(file.GetHandle(), path);
        try {
            if (!Write(file, mode)) {
                file.Close();
                unlink(temp);
                return false;
            }
            file.Sync();
            file.Close();
        } catch (const KVL::CFileException& e) {
            LogFileException(e, 411);
            unlink(temp);
            return false;
        }
    }
    bool renamed = replace ? ::rename(temp, path) == 0 : RenameNoReplace(temp, path);
    if (!renamed) {
        int err = errno;
        unlink(temp);
        if (replace || err != EEXIST)
            KVL::GetLogger().Error("could not rename \"%s\" to \"%s\" in %s:%d, error=%d", temp.GetBuffer(), path, kFile,
                                   445, static_cast<int>(KVL::ErrnoToSystemError(err)));
        return false;
    }
    SyncFolder(path);
    return true;
}

bool CMessage::Load(const char* path, bool headersOnly) {
    return LoadFile(path, [&](KVL::CFile& file) { return Read(file, headersOnly); });
}

bool CMessage::LoadKeepingBody(const char* path) {
    return LoadFile(path, [&](KVL::CFile& file) { return ReadKeepingBody(file); });
}

bool CMessage::LoadFile(const char* path, const std::function<bool(KVL::CFile&)>& read) {
    if (path == nullptr || *path == 0) return false;
    CMailFileLock lock(path);
    if (!lock.IsLocked()) {
        KVL::GetLogger().Error("CMutex::Lock failed in %s:%d, error=%d", kFile, 267, static_cast<int>(kWaitTimeout));
        return false;
    }
    KVL::CFile file;
    try {
        file.Open(path, KVL::CFile::typeBinary | KVL::CFile::modeRead | KVL::CFile::shareDenyWrite |
                            KVL::CFile::modeRegularOnly,
                  0600);
        long size = file.Seek(0, 2);
        file.Seek(0, 0);
        if (size < 3) return false;
    } catch (const KVL::CFileException&) {
        return false;
    }
    return read(file);
}

bool CMessage::LoadRaw(const char* path) {
    try {
        KVL::CFile file;
        file.Open(path, KVL::CFile::typeBinary | KVL::CFile::modeRead | KVL::CFile::shareDenyWrite |
                            KVL::CFile::modeRegularOnly,
                  0600);
        CByteArray data;
        ReadFile(file, data, false);
        file.Close();
        m_body = std::move(data);
        return NormalizeLineEnds();
    } catch (const KVL::COutOfMemoryException&) {
        KVL::GetLogger().Error("insufficient memory in %s:%d", kFile, 333);
        return false;
    } catch (const KVL::CFileException& e) {
        LogFileException(e, 343);
        return false;
    } catch (...) {
        return false;
    }
}

KVL::CString MakeQueueFileName(const char* folder, bool shortName) {
    KVL::CString path;
    const char* base = folder ? folder : "";
    if (shortName) {
        static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::string name;
        long long value = static_cast<long long>(std::time(nullptr)) - 1000000000;
        if (value < 0) value = 0;
        do {
            name += kDigits[value % 36];
            value /= 36;
        } while (value > 0);
        thread_local std::mt19937 random{std::random_device{}()};
        for (unsigned r = random() % 1000; r > 0; r /= 36) name += kDigits[r % 36];
        path.Format("%s/%s.eml", base, name.c_str());
        return path;
    }
    KVL::CTime now;
    struct tm tm {};
    now.GetLocalTm(tm);
    path.Format("%s/%04d%02d%02d%02d%02d%02d%04d%04u.eml", base, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(getpid()), g_queueFileCounter.fetch_add(1));
    return path;
}

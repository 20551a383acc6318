// Whole mail files: reading them (all, the header block, or the header block with the body
// left in the file), and writing them beside their name and renaming, under the mail
// file's named lock.
#include "common/Message.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include <vector>

#include "common/Defaults.h"
#include "common/ExceptionLog.h"
#include "common/HeaderBlock.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"
#include "kvl/LockWait.h"

namespace {

const char kFile[] = "Common/Message";
constexpr KVL::DWORD kWaitTimeout = 258;  // the system's code for a wait that timed out
constexpr int kReadChunk = 65536;
// Mail file locks are spread over a fixed set of names, so the lock folder stays small
// however many mail files come and go; two files rarely share one.
constexpr unsigned kLockStripes = 4096;

void LogFileException(const KVL::CFileException& e, int line) { LogCaughtException(e, kFile, line); }

// Reads into data[used, want) from the file's current position; the count now held
// (less at the end of the file).
std::size_t ReadInto(KVL::CFile& file, CByteArray& data, std::size_t used, std::size_t want) {
    while (used < want) {
        int n = file.Read(data.GetData() + used, static_cast<int>(std::min<std::size_t>(want - used, INT_MAX)));
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    return used;
}

// Goes on measuring the header block from the file's current position in pieces, keeping
// none of them: a large block is never held before it is known to fit.
void MeasureRest(KVL::CFile& file, CHeaderBlockMeter& meter) {
    auto piece = std::make_unique_for_overwrite<char[]>(kReadChunk);  // each read fills what is used
    while (!meter.IsEnded() && !meter.IsOver()) {
        int n = file.Read(piece.get(), kReadChunk);
        if (n <= 0) {
            meter.Finish();
            break;
        }
        meter.Put(piece.get(), static_cast<std::size_t>(n));
    }
}

// Reads the file from its start: all of it, or for headersOnly through the line that ends
// the header block (and what else the first read brings). False, with data empty, when
// the header block is larger than limit: such a file is refused without being held.
bool ReadFile(KVL::CFile& file, CByteArray& data, bool headersOnly, std::size_t limit) {
    data.RemoveAll();
    long long total = file.Seek(0, 2);
    file.Seek(0, 0);
    if (total > INT_MAX - 1) KVL::ThrowOutOfMemoryException(kFile, 219);
    if (!headersOnly) {
        // Only a file larger than the limit can hold a header block larger than it.
        if (static_cast<unsigned long long>(total) > limit) {
            CHeaderBlockMeter meter(limit);
            MeasureRest(file, meter);
            if (meter.IsOver()) return false;
            file.Seek(0, 0);
        }
        // One byte more than the file holds, so that its end is seen without a second grow;
        // a file that grows meanwhile is read on, its buffer doubled.
        std::size_t used = 0;
        data.SetSize(static_cast<int>(std::max<long long>(total + 1, kReadChunk / 16)));
        for (;;) {
            if (used == ByteCount(data)) {
                long long grown = std::min<long long>(static_cast<long long>(used) * 2, INT_MAX);
                if (grown <= static_cast<long long>(used)) KVL::ThrowOutOfMemoryException(kFile, 219);
                data.SetSize(static_cast<int>(grown));
            }
            std::size_t now = ReadInto(file, data, used, ByteCount(data));
            if (now == used) break;
            used = now;
        }
        data.SetSize(static_cast<int>(used));
        return true;
    }
    // Most header blocks end within the first read.
    CHeaderBlockMeter meter(limit);
    data.SetSize(static_cast<int>(std::min<long long>(total + 1, kReadChunk)));
    std::size_t used = ReadInto(file, data, 0, ByteCount(data));
    meter.Put(reinterpret_cast<const char*>(data.GetData()), used);
    if (used < ByteCount(data)) meter.Finish();
    if (!meter.IsEnded()) {
        MeasureRest(file, meter);
        if (meter.IsOver()) {
            data.RemoveAll();
            return false;
        }
        // It fits: read whole, in a buffer of its size.
        data.SetSize(static_cast<int>(meter.GetSize()));
        file.Seek(static_cast<long long>(used), 0);
        used = ReadInto(file, data, used, meter.GetSize());
    }
    if (meter.IsOver()) {
        data.RemoveAll();
        return false;
    }
    data.SetSize(static_cast<int>(used));
    return true;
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

bool CMessage::RefuseHeaderBlock() {
    m_bHeaderTooLarge = true;
    errno = EFBIG;
    return false;
}

bool CMessage::Read(KVL::CFile& file, bool headersOnly) {
    m_bHeaderTooLarge = false;
    try {
        CByteArray data;
        if (!ReadFile(file, data, headersOnly, kMaxHeaderBlockRead)) return RefuseHeaderBlock();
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
    m_bHeaderTooLarge = false;
    try {
        CByteArray data;
        if (!ReadFile(file, data, true, kMaxHeaderBlockRead)) return RefuseHeaderBlock();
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
        // The header lines go out in blocks, a large field from where it lies; a small mail
        // is written in one piece with its body.
        CFileSink fileSink(file);
        CBlockSink block(fileSink);
        // What the suite writes, its readers read again: a header block past their limit
        // (the suite's own lines on a mail just under it, a field written longer than it
        // was read) is not written, and the caller drops the file.
        CHeaderBlockGuard sink(block, kMaxHeaderBlockRead);
        WriteHeaderBlock(sink, mode);
        if (sink.IsOver()) {
            KVL::GetLogger().Error("mail file \"%s\" not written: its header block would be larger than %zu bytes",
                                   file.GetPath().GetBuffer(), kMaxHeaderBlockRead);
            errno = EFBIG;
            return false;
        }
        // A mail file holds CR LF line ends only, whatever a program put into the body.
        // The body is written as it is: transparency dots and the end-of-data line are
        // taken off where mail is received, so a last line "." belongs to the mail.
        WriteBody(sink);
        block.Flush();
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

bool CMessage::SaveAside(const char* path, int mode) const {
    if (path == nullptr || *path == 0) return false;
    KVL::CFile file;
    bool made = false;
    try {
        file.Open(path, KVL::CFile::typeBinary | KVL::CFile::modeCreate | KVL::CFile::modeExclusive |
                            KVL::CFile::modeNoFollow | KVL::CFile::modeWrite,
                  0600);
        made = true;
        if (Write(file, mode)) {
            file.Close();
            return true;
        }
    } catch (const KVL::CFileException& e) {
        if (made) LogFileException(e, 411);
        errno = e.GetLibError() > 0 ? e.GetLibError() : EIO;
    }
    int err = errno;
    if (made) {
        try {
            file.Close();
        } catch (const KVL::CFileException&) {
        }
        unlink(path);
    }
    errno = err;
    return false;
}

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
        // A shortage of open files or memory passes: it is waited out like the lock, since a
        // caller that gives up serves the mail again (twice, to the recipients already served).
        for (const auto start = std::chrono::steady_clock::now();;) {
            try {
                // A leftover of a crashed writer is cleared; a planted link is never followed.
                file.Open(temp, KVL::CFile::typeBinary | KVL::CFile::modeFresh | KVL::CFile::modeWrite |
                                    KVL::CFile::shareExclusive,
                          0600);
                break;
            } catch (const KVL::CFileException& e) {
                if (!KVL::IsPassingShortage(e.GetLibError()) || !KVL::WaitAPause(start, kLockTimeout)) {
                    errno = e.GetLibError() > 0 ? e.GetLibError() : EIO;
                    return false;
                }
            }
        }
        // A replaced mail keeps its permission bits and owner.
        KVL::CFile::KeepOwnerAndMode(file.GetHandle(), path);
        try {
            if (!Write(file, mode)) {
                int err = errno;
                file.Close();
                unlink(temp);
                errno = err;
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
            KVL::GetLogger().Error("could not rename \"%s\" to \"%s\" in %s:%d, error=%s", temp.GetBuffer(), path, kFile,
                                   445, KVL::DescribeErrno(err).c_str());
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
    if (read(file)) return true;
    if (m_bHeaderTooLarge)
        KVL::GetLogger().Error("mail file \"%s\" not read: its header block is larger than %zu bytes", path,
                               kMaxHeaderBlockRead);
    return false;
}

bool CMessage::LoadRaw(const char* path) {
    try {
        KVL::CFile file;
        file.Open(path, KVL::CFile::typeBinary | KVL::CFile::modeRead | KVL::CFile::shareDenyWrite |
                            KVL::CFile::modeRegularOnly,
                  0600);
        CByteArray data;
        ReadFile(file, data, false, SIZE_MAX);  // not parsed: no header block to bound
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

// A message of the POP3 maildrop: the octet count at login, the text for RETR and TOP read
// in pieces, the header read for XSENDER and XAUTHLIST.
#include "gusterly/POP3Mail.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <string_view>

#include "common/BodyFile.h"
#include "common/ByteSink.h"
#include "common/Message.h"
#include "common/MessagePart.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {
const char* const kSource = "Gusterly/POP3Mail";
// Shorter files hold no mail and are not listed.
constexpr std::int64_t kMinMailSize = 3;

// What TOP sends of a text with CR LF line ends: up to the first empty line (CR LF CR LF)
// and then that many lines; the whole text when it has no empty line.
class CTopCut : public IByteSink {
public:
    CTopCut(IByteSink& out, int lines) : m_out(out), m_nLinesLeft(lines) {}
    void Put(const char* data, std::size_t size) override {
        std::size_t i = 0;
        for (; i < size && !m_bDone; ++i) {
            char c = data[i];
            if (!m_bHeaderEnd) {
                m_bHeaderEnd = c == '\n' && m_tail[0] == '\r' && m_tail[1] == '\n' && m_tail[2] == '\r';
                m_tail[0] = m_tail[1];
                m_tail[1] = m_tail[2];
                m_tail[2] = c;
                if (m_bHeaderEnd) m_bDone = m_nLinesLeft == 0;
                continue;
            }
            if (c != '\n') {
                // A run of line bytes in one step.
                const void* lf = std::memchr(data + i, '\n', size - i);
                if (lf == nullptr) {
                    i = size;
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
            }
            m_bDone = --m_nLinesLeft == 0;
        }
        if (i > 0) m_out.Put(data, i);
    }
    bool IsDone() const { return m_bDone; }
    bool HasHeaderEnd() const { return m_bHeaderEnd; }

private:
    IByteSink& m_out;
    int m_nLinesLeft;
    char m_tail[3] = {0, 0, 0};  // the last bytes of the header block so far
    bool m_bHeaderEnd = false;
    bool m_bDone = false;
};

void LogReadFailure(int error, int line) {
    KVL::GetLogger().Error("preloading message failed, GetLastError=%d at %s:%d",
                           static_cast<int>(KVL::ErrnoToSystemError(error)), kSource, line);
}
}  // namespace

CPOP3Mail::CPOP3Mail(const char* fileName, std::int64_t size) : m_pszFileName(fileName), m_nSize(size) {
    // "<uid>.eml" and other names that begin with a UID and a dot sort by it.
    const char* text = m_pszFileName;
    if (*text >= '0' && *text <= '9') {
        char* end = nullptr;
        errno = 0;
        unsigned long long uid = std::strtoull(text, &end, 10);
        m_bHasUID = errno == 0 && *end == '.';
        m_nUID = uid;
    }
}

CPOP3Mail::CPOP3Mail(CPOP3Mail&&) noexcept = default;
CPOP3Mail& CPOP3Mail::operator=(CPOP3Mail&&) noexcept = default;
CPOP3Mail::~CPOP3Mail() = default;

bool CPOP3Mail::ComesBefore(const CPOP3Mail& other) const {
    if (m_bHasUID != other.m_bHasUID) return m_bHasUID;
    if (m_bHasUID && m_nUID != other.m_nUID) return m_nUID < other.m_nUID;
    return std::strcmp(m_pszFileName, other.m_pszFileName) < 0;
}

KVL::CString CPOP3Mail::GetPath(const KVL::CString& folder) const {
    return KVL::CFile::CombinePath(m_pszFileName, folder);
}

KVL::CString CPOP3Mail::GetUID() const {
    std::string_view name(m_pszFileName);
    std::string_view stem = name.size() > 4 && name.substr(name.size() - 4) == ".eml" ? name.substr(0, name.size() - 4) : name;
    // "<uid>.eml", as the suite names mail: the UID itself, as clients have always seen it.
    if (!stem.empty() && stem.find_first_not_of("0123456789") == std::string_view::npos)
        return KVL::CString(stem.data(), static_cast<unsigned>(stem.size()));
    // Any other name: the name without ".eml" when it is short and plain; it cannot equal
    // a UID (it is not all digits) nor another file's id. Else a hash of the whole name,
    // marked by a '~' that no plain name holds.
    constexpr std::size_t kMaxLength = 70;  // the longest unique id a POP3 client must take
    if (!stem.empty() && stem.size() <= kMaxLength &&
        stem.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._-") ==
            std::string_view::npos)
        return KVL::CString(stem.data(), static_cast<unsigned>(stem.size()));
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    KVL::CString id;
    id.Format("~%016llx", static_cast<unsigned long long>(hash));
    return id;
}

bool CPOP3Mail::CountOctets(int folder, const char* name, std::uint8_t* buffer, std::size_t bufferSize,
                            SPOP3FileKey& key, std::int64_t& octets) {
    // Not following a link, not waiting on a FIFO; readers share the file, a writer of the
    // suite that holds it whole keeps it out of this listing.
    int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LogReadFailure(errno, __LINE__);
        return false;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) error = errno;
    else if (!S_ISREG(st.st_mode)) error = EINVAL;
    else if (st.st_size < kMinMailSize) error = ENODATA;
    else if (::flock(fd, LOCK_SH | LOCK_NB) != 0) error = errno;
    if (error != 0) {
        KVL::CFile::CloseUnlocked(fd);
        LogReadFailure(error, __LINE__);
        return false;
    }
    key = KVL::CFileStamp::Of(st);
    std::int64_t size = 0;
    int previous = -1;       // the byte before the buffer
    bool pendingCR = false;  // a CR ended the last buffer: lone unless a LF comes next
    // The first read asks for the whole file and one byte more, so a small mail takes one
    // read and the end-of-file read.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(st.st_size + 1, static_cast<std::int64_t>(bufferSize)));
    for (;;) {
        ssize_t got = ::read(fd, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        want = bufferSize;
        std::size_t n = static_cast<std::size_t>(got);
        const std::uint8_t* bytes = buffer;
        if (pendingCR && bytes[0] != '\n') ++size;
        pendingCR = false;
        size += static_cast<std::int64_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t c = bytes[i];
            if (c > '\r') continue;
            if (c == 0) {
                --size;
            } else if (c == '\r') {
                if (i + 1 == n) pendingCR = true;
                else if (bytes[i + 1] != '\n') ++size;
            } else if (c == '\n') {
                int before = i > 0 ? bytes[i - 1] : previous;
                if (before != '\r') ++size;
            }
        }
        previous = bytes[n - 1];
    }
    KVL::CFile::CloseUnlocked(fd);
    if (error != 0) {
        LogReadFailure(error, __LINE__);
        return false;
    }
    if (pendingCR) ++size;
    octets = size;
    return true;
}

bool CPOP3Mail::Open(int folder, KVL::CFile& file) const {
    try {
        file.OpenAt(folder, m_pszFileName,
                    KVL::CFile::modeRead | KVL::CFile::typeBinary | KVL::CFile::shareDenyWrite |
                        KVL::CFile::modeRegularOnly);
        return true;
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("loading message failed, GetLastError=%d at %s:%d", static_cast<int>(e.GetSysError()), kSource, __LINE__);
        return false;
    }
}

void CPOP3Mail::WriteText(KVL::CFile& file, int lines, IByteSink& out) const {
    KVL::CFileStatus status;
    file.GetStatus(status);
    CBodyFile text(file.GetHandle(), 0, static_cast<std::uint64_t>(status.m_nSize));
    CTopCut top(out, lines);
    CLineEndNormalizer normalized(lines >= 0 ? static_cast<IByteSink&>(top) : out);
    text.ReadAll([&](const char* data, std::size_t size) {
        normalized.Put(data, size);
        return !top.IsDone();
    });
    if (!top.IsDone()) normalized.Finish();
    if (lines >= 0 && !top.HasHeaderEnd())
        KVL::GetLogger().Warning("could not find header/body-separator in mail %s", GetUID().GetBuffer());
}

KVL::CString CPOP3Mail::ReadAuthenticatedAs(int folder) const {
    try {
        KVL::CFile file;
        file.OpenAt(folder, m_pszFileName,
                    KVL::CFile::modeRead | KVL::CFile::typeBinary | KVL::CFile::shareDenyWrite |
                        KVL::CFile::modeRegularOnly);
        CMail mail;
        if (mail.Read(file, true)) return mail.m_strAuthenticatedAs;
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("reading the header failed, GetLastError=%d at %s:%d", static_cast<int>(e.GetSysError()),
                               kSource, __LINE__);
    }
    return KVL::CString();
}

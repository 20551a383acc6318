// A message of the POP3 maildrop: the octet count at login, the whole-file load for RETR
// and TOP, the header read for XSENDER and XAUTHLIST.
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

#include "common/Message.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {
const char* const kSource = "Gusterly/POP3Mail";
// Shorter files hold no mail and are not listed.
constexpr std::int64_t kMinMailSize = 3;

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
        ::close(fd);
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
    ::close(fd);
    if (error != 0) {
        LogReadFailure(error, __LINE__);
        return false;
    }
    if (pendingCR) ++size;
    octets = size;
    return true;
}

bool CPOP3Mail::Load(const KVL::CString& folder) {
    try {
        KVL::CFile file;
        // Writers are kept out while the mail is read.
        file.Open(GetPath(folder), KVL::CFile::modeRead | KVL::CFile::typeBinary | KVL::CFile::shareDenyWrite |
                                 KVL::CFile::modeRegularOnly);
        KVL::CFileStatus status;
        file.GetStatus(status);
        // The buffer is sized once; a file that grew since is read to its end all the same.
        m_pText = std::make_unique<CMessagePart>();
        CByteArray& text = m_pText->m_body;
        int size = static_cast<int>(status.m_nSize < 0x7FFFFFFF ? status.m_nSize : 0x7FFFFFFF);
        text.SetSize(size + 1);
        int used = 0;
        for (;;) {
            if (used == text.GetSize()) text.SetSize(used + used / 2 + 65536);
            int n = file.Read(text.GetData() + used, text.GetSize() - used);
            if (n <= 0) break;
            used += n;
        }
        text.SetSize(used);
        file.Close();
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("loading message failed, GetLastError=%d at %s:%d", static_cast<int>(e.GetSysError()), kSource, __LINE__);
        m_pText.reset();
        return false;
    }
    const CByteArray& body = m_pText->m_body;
    if (!CMessagePart::HasNormalLineEnds(body.GetData(), static_cast<std::size_t>(body.GetSize())))
        m_pText->NormalizeLineEnds();
    return true;
}

void CPOP3Mail::Unload() { m_pText.reset(); }

const char* CPOP3Mail::GetText() const { return reinterpret_cast<const char*>(m_pText->m_body.GetData()); }

std::size_t CPOP3Mail::GetTextSize() const { return static_cast<std::size_t>(m_pText->m_body.GetSize()); }

KVL::CString CPOP3Mail::ReadAuthenticatedAs(const KVL::CString& folder) const {
    try {
        KVL::CFile file;
        file.Open(GetPath(folder), KVL::CFile::modeRead | KVL::CFile::typeBinary | KVL::CFile::shareDenyWrite |
                                       KVL::CFile::modeRegularOnly);
        CMail mail;
        if (mail.Read(file, true)) return mail.m_strAuthenticatedAs;
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("reading the header failed, GetLastError=%d at %s:%d", static_cast<int>(e.GetSysError()),
                               kSource, __LINE__);
    }
    return KVL::CString();
}

std::size_t CPOP3Mail::GetTopSize(int lines) const {
    const char* text = GetText();
    std::size_t size = GetTextSize();
    const char* separator = size >= 4 ? static_cast<const char*>(memmem(text, size, "\r\n\r\n", 4)) : nullptr;
    if (separator == nullptr) {
        KVL::GetLogger().Warning("could not find header/body-separator in mail %s", GetUID().GetBuffer());
        return size;
    }
    std::size_t pos = static_cast<std::size_t>(separator - text) + 4;
    for (int i = 0; i < lines && pos < size; ++i) {
        const char* end = static_cast<const char*>(memmem(text + pos, size - pos, "\r\n", 2));
        pos = end == nullptr ? size : static_cast<std::size_t>(end - text) + 2;
    }
    return pos;
}

// A message of the POP3 maildrop: header preload at login, whole-file load for RETR/TOP.
#include "gusterly/POP3Mail.h"

#include <cerrno>
#include <string.h>
#include <string_view>
#include <vector>

#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {
const char* const kSource = "Gusterly/POP3Mail";
}

CPOP3Mail::CPOP3Mail(const char* fileName, const char* folder, std::int64_t size)
    : m_strFileName(fileName), m_strFolder(folder), m_nSize(size) {}

KVL::CString CPOP3Mail::GetPath() const { return KVL::CFile::CombinePath(m_strFileName, m_strFolder); }

KVL::CString CPOP3Mail::GetUID() const {
    std::string_view name(m_strFileName.GetBuffer(), m_strFileName.GetLength());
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

bool CPOP3Mail::Preload() {
    if (!CMessage::Load(GetPath(), true)) {
        KVL::GetLogger().Error("preloading message failed, GetLastError=%d at %s:%d", errno, kSource, __LINE__);
        return false;
    }
    // The listed size is what RETR sends: a file with bare CR or LF or with NUL bytes is
    // sent with CR LF line ends and without the NULs, so its file size would be wrong.
    try {
        KVL::CFile file;
        file.Open(GetPath(), KVL::CFile::modeRead | KVL::CFile::typeBinary | KVL::CFile::shareDenyWrite |
                                 KVL::CFile::modeRegularOnly);
        std::vector<std::uint8_t> buffer(65536);
        std::int64_t size = 0;
        int previous = -1;     // the byte before the buffer
        bool pendingCR = false;  // a CR ended the last buffer: lone unless a LF comes next
        for (int n; (n = file.Read(buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
            const std::uint8_t* bytes = buffer.data();
            if (pendingCR && bytes[0] != '\n') ++size;
            pendingCR = false;
            size += n;
            for (int i = 0; i < n; ++i) {
                std::uint8_t c = bytes[i];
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
        if (pendingCR) ++size;
        m_nSize = size;
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("preloading message failed, GetLastError=%d at %s:%d", static_cast<int>(e.GetSysError()),
                               kSource, __LINE__);
        return false;
    }
    return true;
}

bool CPOP3Mail::Load() {
    try {
        KVL::CFile file;
        // Writers are kept out while the mail is read.
        file.Open(GetPath(), KVL::CFile::modeRead | KVL::CFile::typeBinary | KVL::CFile::shareDenyWrite |
                                 KVL::CFile::modeRegularOnly);
        KVL::CFileStatus status;
        file.GetStatus(status);
        // The buffer is sized once; a file that grew since is read to its end all the same.
        m_body.RemoveAll();
        int size = static_cast<int>(status.m_nSize < 0x7FFFFFFF ? status.m_nSize : 0x7FFFFFFF);
        m_body.SetSize(size + 1);
        int used = 0;
        for (;;) {
            if (used == m_body.GetSize()) m_body.SetSize(used + used / 2 + 65536);
            int n = file.Read(m_body.GetData() + used, m_body.GetSize() - used);
            if (n <= 0) break;
            used += n;
        }
        m_body.SetSize(used);
        file.Close();
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("loading message failed, GetLastError=%d at %s:%d", static_cast<int>(e.GetSysError()), kSource, __LINE__);
        m_body.RemoveAll();
        return false;
    }
    if (!CMessagePart::HasNormalLineEnds(m_body.GetData(), static_cast<std::size_t>(m_body.GetSize())))
        NormalizeLineEnds();
    return true;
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

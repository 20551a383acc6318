// A message of the POP3 maildrop: header preload at login, whole-file load for RETR/TOP.
#include "gusterly/POP3Mail.h"

#include <cerrno>
#include <string.h>

#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {
const char* const kSource = "Gusterly/POP3Mail";
}

CPOP3Mail::CPOP3Mail(const char* fileName, const char* folder, std::int64_t size)
    : m_strFileName(fileName), m_strFolder(folder), m_nSize(size) {}

KVL::CString CPOP3Mail::GetPath() const { return KVL::CFile::CombinePath(m_strFileName, m_strFolder); }

KVL::CString CPOP3Mail::GetUID() const {
    int dot = m_strFileName.Find('.');
    if (dot < 0) {
        KVL::GetLogger().Error("couldn't find '.' within mail filename");
        return KVL::CString();
    }
    return m_strFileName.Left(static_cast<unsigned>(dot));
}

bool CPOP3Mail::Preload() {
    if (CMessage::Load(GetPath(), true)) return true;
    KVL::GetLogger().Error("preloading message failed, GetLastError=%d at %s:%d", errno, kSource, __LINE__);
    return false;
}

bool CPOP3Mail::Load() {
    try {
        KVL::CFile file;
        // Writers are kept out while the mail is read.
        file.Open(GetPath(), KVL::CFile::modeRead | KVL::CFile::typeBinary | KVL::CFile::shareDenyWrite);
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

// Appending to a collector's state file.
#include "collect/StateAppender.h"

#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CLogger.h"

bool CStateAppender::Open(const std::string& name) {
    Close();
    try {
        m_file.Open(name.c_str(), KVL::CFile::modeWrite | KVL::CFile::modeAppend | KVL::CFile::modeOneName |
                                      KVL::CFile::typeBinary);
        m_bOpen = true;
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("could not open \"%s\" to add to it: errno %d", name.c_str(), e.GetLibError());
    }
    return m_bOpen;
}

bool CStateAppender::Append(const std::string& line) {
    if (!m_bOpen) return false;
    off_t before = ::lseek(m_file.GetHandle(), 0, SEEK_END);
    try {
        std::string text = line + "\n";
        m_file.Write(text.data(), static_cast<int>(text.size()));
        m_file.Sync();
        return true;
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("could not add to a state file: errno %d", e.GetLibError());
        // Part of the line (a full disk) would count a prefix of its ID as stored, and glue
        // the next line to it: the file goes back to the lines it held.
        if (before >= 0 && ::ftruncate(m_file.GetHandle(), before) == 0) ::fsync(m_file.GetHandle());
        return false;
    }
}

void CStateAppender::Close() {
    if (!m_bOpen) return;
    m_bOpen = false;
    try {
        m_file.Close();
    } catch (const KVL::CFileException&) {
        // Every line was synced when it was written.
    }
}

// The receive spool of DATA: memory first, a temporary file for large mails.
#include "dranmoor/MailSpool.h"

#include <cstring>

#include "common/ExceptionLog.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {
constexpr const char* kSource = "Dranmoor/MailSpool";
}  // namespace

// Clearing here means no bytes of the session's previous mail can come before this one.
CMailSpool::CMailSpool(std::vector<char>& buffer) : m_buffer(buffer) { m_buffer.clear(); }

CMailSpool::~CMailSpool() {
    m_buffer.clear();
    // Up to 256 KiB of allocation is kept for the next mail. A larger one, such as after a 900 KiB
    // mail, is freed by swapping with an empty vector.
    if (m_buffer.capacity() > kKeptCapacity) std::vector<char>().swap(m_buffer);
}

void CMailSpool::WriteData(const char* data, int length) {
    if (length <= 0) return;
    std::size_t count = static_cast<std::size_t>(length);
    if (m_header.IsOver()) return;
    m_header.Put(data, count);
    // The check is repeated after Put so the chunk that crosses the header limit is dropped too,
    // not only the chunks after it.
    if (m_header.IsOver()) return;
    if (!m_bNulByte && std::memchr(data, 0, count) != nullptr) m_bNulByte = true;
    // A mail stays in memory while its total is at most 1 MiB. The chunk that would pass that
    // moves the whole buffer into the file, and from then on every chunk, however small, goes to
    // the file.
    if (m_pFile == nullptr && m_buffer.size() + count <= kMemoryLimit) {
        m_buffer.insert(m_buffer.end(), data, data + count);
        return;
    }
    if (m_pFile == nullptr) {
        auto file = std::make_unique<CTempFile>();
        if (!file->Create()) KVL::ThrowErrnoFileException(kSource, __LINE__);
        if (!m_buffer.empty()) file->Write(m_buffer.data(), static_cast<int>(m_buffer.size()));
        m_pFile = std::move(file);
        m_buffer.clear();
    }
    m_pFile->Write(data, length);
}

bool CMailSpool::Load(CMail& mail) {
    if (m_pFile == nullptr) return mail.ReadFromMemory(m_buffer.data(), m_buffer.size(), false);
    // A large mail is not held in memory: its copies are written from the file.
    try {
        // Flushed before parsing so the file holds every byte written; a failure here means the
        // mail cannot be read back.
        m_pFile->Flush();
    } catch (const KVL::CFileException& e) {
        LogCaughtException(e, kSource, __LINE__);
        return false;
    }
    return mail.ReadKeepingBody(*m_pFile);
}

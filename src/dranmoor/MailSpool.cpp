// The receive spool of DATA: memory first, a temporary file for large mails.
#include "dranmoor/MailSpool.h"

#include <climits>
#include <cstring>

#include "common/ExceptionLog.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {
constexpr const char* kSource = "Dranmoor/MailSpool";
constexpr int kCopyBlock = 65536;
}  // namespace

CMailSpool::CMailSpool(std::vector<char>& buffer) : m_buffer(buffer) { m_buffer.clear(); }

CMailSpool::~CMailSpool() {
    m_buffer.clear();
    if (m_buffer.capacity() > kKeptCapacity) std::vector<char>().swap(m_buffer);
}

void CMailSpool::WriteData(const char* data, int length) {
    if (length <= 0) return;
    std::size_t count = static_cast<std::size_t>(length);
    if (!m_bNulByte && std::memchr(data, 0, count) != nullptr) m_bNulByte = true;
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
    return mail.ReadHeaders(*m_pFile, m_nBodyStart);
}

bool CMailSpool::LoadBody(CMail& mail) {
    if (m_pFile == nullptr) return true;
    try {
        long size = m_pFile->Seek(0, 2) - static_cast<long>(m_nBodyStart);
        if (size < 0 || size > INT_MAX - 1) {
            KVL::GetLogger().Error("insufficient memory in %s:%d", kSource, __LINE__);
            return false;
        }
        m_pFile->Seek(static_cast<long>(m_nBodyStart), 0);
        mail.m_body.SetSize(static_cast<int>(size));
        for (int done = 0, n; done < size; done += n) {
            n = m_pFile->Read(mail.m_body.GetData() + done, static_cast<int>(size) - done);
            if (n <= 0) {
                KVL::GetLogger().Error("reading the spooled mail failed at %s:%d", kSource, __LINE__);
                mail.m_body.RemoveAll();
                return false;
            }
        }
        return true;
    } catch (const KVL::CFileException& e) {
        LogCaughtException(e, kSource, __LINE__);
    } catch (const KVL::COutOfMemoryException&) {
        KVL::GetLogger().Error("insufficient memory in %s:%d", kSource, __LINE__);
    }
    mail.m_body.RemoveAll();
    return false;
}

void CMailSpool::WriteBody(KVL::CFile& file) {
    if (m_pFile == nullptr) return;
    m_pFile->Seek(static_cast<long>(m_nBodyStart), 0);
    std::vector<char> block(kCopyBlock);
    for (int n; (n = m_pFile->Read(block.data(), kCopyBlock)) > 0;) file.Write(block.data(), n);
}

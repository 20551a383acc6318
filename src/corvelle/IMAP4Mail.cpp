// One parsed mail file of a mailbox, with its exact bytes and its file status.
#include "corvelle/IMAP4Mail.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "corvelle/IMAP4MailCache.h"
#include "corvelle/IMAP4Mailbox.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

// Every time starts at now until Read takes the file's status; the mailbox reference taken here is
// given back by the destructor.
CIMAP4Mail::CIMAP4Mail(CIMAP4Mailbox* mailbox)
    : m_nUseCount(0), m_pMailbox(mailbox), m_nDebugLevel(KVL::GetConfig().GetInt("DebugLogging", 0)) {
    KVL::CTime now;
    m_status.m_timeCreated = now;
    m_status.m_timeModified = now;
    m_status.m_timeAccessed = now;
    if (m_pMailbox) m_pMailbox->AddRef();
    if (m_nDebugLevel > 6)
        KVL::GetLogger().Log(7, "CIMAP4Mail::CIMAP4Mail %p, %s:%d, m_pMailbox=%p", static_cast<void*>(this), "IMAP4Mail",
                             __LINE__, static_cast<void*>(m_pMailbox));
}

CIMAP4Mail::~CIMAP4Mail() {
    if (m_nDebugLevel > 6)
        KVL::GetLogger().Log(7, "CIMAP4Mail::~CIMAP4Mail: %p, %s:%d", static_cast<void*>(this), "IMAP4Mail", __LINE__);
    // Only a mail that was given a path tells the cache, under that path and with this mail, that
    // it is going.
    if (!m_strPath.IsEmpty()) CIMAP4MailCache::Invalidate(m_strPath, this);
    if (m_pMailbox) m_pMailbox->Release();
}

void CIMAP4Mail::SetUID(unsigned uid) {
    m_nUID = uid;
    // Without a mailbox the path stays as it is, so SetPath remains the only way to give one.
    if (m_pMailbox) m_strPath = m_pMailbox->GetMailPath(uid);
}

bool CIMAP4Mail::Load() { return CMessage::Load(m_strPath, false); }

bool CIMAP4Mail::Read(KVL::CFile& file, bool headersOnly) {
    try {
        // The status comes first: its size sizes the buffer below.
        file.GetStatus(m_status);
        // The internal date is the write time, which APPEND and COPY set (a creation time
        // cannot be set here).
        m_status.m_timeCreated = m_status.m_timeModified;
        file.Seek(0, 0);
        m_raw.RemoveAll();
        std::vector<std::uint8_t> data;
        // The reserve only avoids regrowth: the loop reads to the end whatever the status said.
        data.reserve(static_cast<std::size_t>(m_status.m_nSize));
        std::uint8_t buffer[65536];
        for (;;) {
            int n = file.Read(buffer, static_cast<int>(sizeof(buffer)));
            if (n <= 0) break;
            data.insert(data.end(), buffer, buffer + n);
        }
        AssignBytes(m_raw, data.data(), data.size());
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("reading mail '%s' failed, system error %s", m_strPath.GetBuffer(),
                               e.DescribeError().c_str());
        return false;
    }
    // The size becomes the bytes actually read, not the earlier status size.
    m_status.m_nSize = m_raw.GetSize();
    const std::uint8_t* bytes = m_raw.GetData();
    std::size_t size = GetRawSize();
    static const std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    const std::uint8_t* end = std::search(bytes, bytes + size, kEnd, kEnd + 4);
    // For "A\r\n\r\nB" the match is at 1, so the header is 5 bytes; with no empty line it is the
    // whole file.
    m_nHeaderSize = end == bytes + size ? size : static_cast<std::size_t>(end - bytes) + 4;
    return ReadFromMemory(bytes, size, headersOnly);
}

bool CIMAP4Mail::ContainsText(const char* text) const {
    // A null or empty text matches, even a mail with an empty body.
    if (text == nullptr || *text == 0) return true;
    const std::uint8_t* body = m_body.GetData();
    std::size_t size = static_cast<std::size_t>(m_body.GetSize());
    if (body == nullptr || size == 0) return false;
    std::size_t length = std::strlen(text);
    const auto* needle = reinterpret_cast<const std::uint8_t*>(text);
    // Bytes of the parsed body are compared as they are, case-sensitive, never the raw file.
    return std::search(body, body + size, needle, needle + length) != body + size;
}

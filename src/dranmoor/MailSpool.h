// Where DATA receives a mail before it is checked and stored: in the session's buffer,
// and only a mail too large for memory on in a temporary file.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "common/Defaults.h"
#include "common/HeaderBlock.h"
#include "common/Message.h"
#include "common/ProtocolReader.h"
#include "common/TempFile.h"

class CMailSpool : public IDataSink {
public:
    // Bytes of a mail kept in memory; past them the mail goes on to a temporary file.
    static constexpr std::size_t kMemoryLimit = 1024 * 1024;
    // Bytes of allocation a buffer keeps for the next mail.
    static constexpr std::size_t kKeptCapacity = 256 * 1024;

    // buffer: the session's, reused from mail to mail.
    explicit CMailSpool(std::vector<char>& buffer);
    // Empties the buffer for the next mail.
    ~CMailSpool() override;
    CMailSpool(const CMailSpool&) = delete;
    CMailSpool& operator=(const CMailSpool&) = delete;

    // Raises KVL::CFileException when the temporary file cannot be made or written. Once
    // the header block has grown past its limit, the rest is dropped.
    void WriteData(const char* data, int length) override;
    // Parses what was received into mail; false (logged by the mail) on failure. A mail
    // on disk gets its headers only: its body stays in the file, from which every copy is
    // written (CMessagePart::SetBodyFile).
    bool Load(CMail& mail);
    bool IsOnDisk() const { return m_pFile != nullptr; }
    // Whether a NUL byte was received: no header or body line may hold one.
    bool HasNulByte() const { return m_bNulByte; }
    // Whether the header block went past Defaults::kMaxHeaderBlock: the mail is refused,
    // and was not kept.
    bool IsHeaderTooLarge() const { return m_header.IsOver(); }

private:
    std::vector<char>& m_buffer;
    std::unique_ptr<CTempFile> m_pFile;
    bool m_bNulByte = false;
    CHeaderBlockMeter m_header{Defaults::kMaxHeaderBlock};
};

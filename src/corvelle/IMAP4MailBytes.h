// A stored mail file as FETCH serves it: its bytes exactly as stored, its size and its
// internal date, read straight from the file. Mail files only ever appear whole (written
// under another name, then renamed), so no lock is needed to read one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>

#include "common/BodyFile.h"

class CIMAP4Mailbox;

class CIMAP4MailBytes {
public:
    // Reads the file's status when withStatus, its bytes when withData (with headerOnly
    // only as far as the end of its header block, and no more than about maxHeld bytes of
    // a longer header); false when it is gone or cannot be read. folder: an open descriptor
    // of the mail's folder (AT_FDCWD for a full path). A mail that the first read holds
    // whole keeps nothing open; of a longer one the file stays open, so that the rest is
    // read in pieces from the very file whose start was read. One object may load mail
    // after mail: its buffer is kept.
    bool Load(int folder, const char* name, bool withStatus, bool withData, bool headerOnly = false,
              std::size_t maxHeld = kMaxHeaderHeld);
    // Header bytes a load holds at most unless told otherwise; the rest of a longer header
    // is read from the file where it is needed.
    static constexpr std::size_t kMaxHeaderHeld = 1024 * 1024;

    // Hands the mail's bytes [offset, offset + length) to put in pieces (put returns false
    // to stop): those read by Load from memory, the rest from the file. Raises
    // KVL::CFileException when the file cannot be read.
    void Read(std::size_t offset, std::size_t length, const std::function<bool(const char*, std::size_t)>& put) const;
    // Whether the whole mail is in memory (GetData holds GetSize bytes).
    bool IsWhole() const { return !m_pFile; }

    // The bytes read: the whole mail, or with headerOnly at least its header block (no more
    // than kMaxHeaderHeld of it).
    std::string_view GetData() const { return {m_pBuffer.get(), m_nLength}; }
    // Bytes of the header block including the empty line that ends it.
    std::size_t GetHeaderSize() const { return m_nHeaderSize; }
    std::uint64_t GetSize() const { return m_nSize; }
    // The internal date: the file's write time, which APPEND and COPY set.
    std::time_t GetInternalDate() const { return m_internalDate; }

private:
    void Reserve(std::size_t capacity);
    // The size and internal date from the open file; false unless it is a regular file.
    bool Stat(int fd);

    std::unique_ptr<char[]> m_pBuffer;
    std::unique_ptr<CBodyFile> m_pFile;
    std::size_t m_nCapacity = 0;
    std::size_t m_nLength = 0;
    std::size_t m_nHeaderSize = 0;
    std::uint64_t m_nSize = 0;
    std::time_t m_internalDate = 0;
};

// A mailbox folder opened for one command, so that its mails are opened relative to it
// (one path walk per command); closed also when a send fails. Get is -1 when the folder
// could not be opened or is no longer the mailbox's, or none was asked for.
class CMailFolder {
public:
    // mailbox may be null (no folder wanted).
    explicit CMailFolder(const CIMAP4Mailbox* mailbox);
    ~CMailFolder();
    CMailFolder(const CMailFolder&) = delete;
    CMailFolder& operator=(const CMailFolder&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// The size of the header block of a mail: up to and with its empty line (the whole mail
// when it has none).
std::size_t FindHeaderSize(std::string_view mail);

// Opens a stored mail file for reading, relative to folder (AT_FDCWD: a full path), never
// through a link and never waiting (a FIFO planted under a mail's name cannot hold the
// session); -1 with errno, EINVAL for a link. Whether it is a regular file is the caller's
// to check where it reads more than one piece.
int OpenMailFile(int folder, const char* name);

// A mail body left in the file it was read from: a large mail is written, copied and sent
// from there in pieces instead of being held in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

class CBodyFile {
public:
    // Bytes read at a time.
    static constexpr std::size_t kPiece = 65536;

    // The range [offset, offset + length) of the open file fd. The body keeps a descriptor
    // of its own: it stays readable after the caller closed, renamed or removed the file.
    // Raises KVL::CFileException when the descriptor cannot be had.
    CBodyFile(int fd, std::uint64_t offset, std::uint64_t length);
    // The same over a descriptor the caller hands over (closed by the body): no copy.
    static constexpr struct SAdopt {
    } kAdopt{};
    CBodyFile(SAdopt, int fd, std::uint64_t offset, std::uint64_t length)
        : m_fd(fd), m_nOffset(offset), m_nLength(length) {}
    ~CBodyFile();
    CBodyFile(const CBodyFile&) = delete;
    CBodyFile& operator=(const CBodyFile&) = delete;

    std::uint64_t GetLength() const { return m_nLength; }
    // Hands the bytes from offset (within the range) to put, at most kPiece at a time;
    // put returns false to stop. Raises KVL::CFileException on a read error or a file that
    // has shrunk.
    void Read(std::uint64_t offset, std::uint64_t length,
              const std::function<bool(const char*, std::size_t)>& put) const;
    void ReadAll(const std::function<bool(const char*, std::size_t)>& put) const { Read(0, m_nLength, put); }

private:
    int m_fd;
    std::uint64_t m_nOffset;
    std::uint64_t m_nLength;
};

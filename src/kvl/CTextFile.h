// A file with a stdio stream on top, for line-wise text. Text mode reads lines ending in
// CR LF or LF (handing out LF) and writes LF; binary mode is byte-exact.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

#include "kvl/CFile.h"

namespace KVL {

class CTextFile : public CFile {
public:
    CTextFile() : m_pStream(nullptr) {}
    ~CTextFile() override;

    void Open(const char* path, int flags, int permission = kDefaultPermission) override;
    // Closes the stream (owned or attached); a failing close raises after the object is closed.
    void Close() override;
    int Read(void* buffer, int count) override;
    // Writes every byte or raises.
    void Write(const void* buffer, int count) override;
    bool IsEOF() override;
    long Seek(long offset, int origin) override;
    long GetPosition() override;
    // Flushes the stream and forces the data to the disk.
    void Sync() override;

    // Uses a stream opened elsewhere; it is not closed by the destructor.
    virtual void Attach(FILE* stream);
    // At most size - 1 bytes up to and including the newline; null at the end.
    virtual char* ReadLine(char* buffer, int size);
    virtual void WriteString(const char* text);
    virtual void Detach();
    virtual void Flush();

    // The whole line with its newline (a last line without one comes back without);
    // false at the end.
    bool ReadLine(CSimpleString& line);
    // The next line without its line end, at most most bytes of it held: the rest of a
    // longer one is passed over (cut is set), up to passMost bytes, past which the reading
    // stops as at the end of the file. False at the end (or a read error: see GetStream).
    bool ReadBoundedLine(std::string& line, std::size_t most, std::size_t passMost, bool& cut);

    FILE* GetStream() const { return m_pStream; }

protected:
    FILE* m_pStream;

private:
    // Flushes, lets go of the share lock and closes the stream; the first errno that
    // failed, or 0.
    int CloseStream();
};

}  // namespace KVL

// Where bytes produced in pieces go: a mail body written or sent without holding it whole.
#pragma once
#include <cstddef>
#include <string>

class IByteSink {
public:
    virtual ~IByteSink() = default;
    // Takes the next piece; raises (KVL::CFileException, a socket exception) on failure.
    virtual void Put(const char* data, std::size_t size) = 0;
};

// Appends every piece to a string.
class CStringSink : public IByteSink {
public:
    explicit CStringSink(std::string& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override { m_out.append(data, size); }

private:
    std::string& m_out;
};

// Counts the bytes and drops them.
class CCountingSink : public IByteSink {
public:
    void Put(const char*, std::size_t size) override { m_nCount += size; }
    std::size_t GetCount() const { return m_nCount; }

private:
    std::size_t m_nCount = 0;
};

// Gathers small pieces into blocks of kBlock bytes before it hands them on; a large piece
// tops up what is gathered (a reply line before a mail leaves with the mail's start) and
// its rest goes on as it is.
class CBlockSink : public IByteSink {
public:
    static constexpr std::size_t kBlock = 65536;
    explicit CBlockSink(IByteSink& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override {
        if (!m_buffer.empty()) {
            std::size_t room = kBlock - m_buffer.size();
            std::size_t taken = size < room ? size : room;
            m_buffer.append(data, taken);
            if (taken < room) return;
            Flush();
            data += taken;
            size -= taken;
        }
        if (size >= kBlock) m_out.Put(data, size);
        else m_buffer.append(data, size);
    }
    // Hands on what is gathered; call it before the last use of the output.
    void Flush() {
        if (m_buffer.empty()) return;
        m_out.Put(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }

private:
    IByteSink& m_out;
    std::string m_buffer;
};

// Delimiter lines of a multipart body, read one way wherever parts are walked, shown or
// re-encoded: "--" and the boundary at the start of a line, "--" more for the close
// delimiter, blanks or tabs, and the line end (CR LF, a LF alone, or the end of the text).
// Any other line that begins with the delimiter is text of a part.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class CBodyFile;

// Reads one line from its start, in pieces split anywhere, and tells whether it is a
// delimiter line; it stops taking bytes as soon as that is decided.
class CDelimiterLine {
public:
    enum class EKind { undecided, text, delimiter, close };

    // delimiter: "--" and the boundary; empty reads every line as text.
    explicit CDelimiterLine(std::string delimiter = std::string());
    const std::string& GetDelimiter() const { return m_strDelimiter; }
    // A new line begins.
    void Reset();
    // Takes bytes of the line; returns how many it took: fewer than size once decided (a
    // delimiter line up to and including its LF).
    std::size_t Put(const char* data, std::size_t size);
    // The line or the text ends here without a LF.
    void Finish();
    EKind GetKind() const { return m_kind; }
    bool IsDecided() const { return m_kind != EKind::undecided; }
    bool IsDelimiter() const { return m_kind == EKind::delimiter || m_kind == EKind::close; }
    // Bytes of the line taken: for a delimiter line, the whole line with its line end.
    std::uint64_t GetLength() const { return m_nLength; }

private:
    enum class EStep { name, dash, padding, cr };
    void Decide(EKind kind) { m_kind = kind; }

    std::string m_strDelimiter;
    EKind m_kind = EKind::undecided;
    EStep m_step = EStep::name;
    std::size_t m_nMatched = 0;  // delimiter bytes matched so far
    bool m_bClose = false;       // "--" followed the delimiter
    std::uint64_t m_nLength = 0;
};

// Bytes a walk of parts reads: a body in memory, or a range of a body left in its file.
class IMimeBytes {
public:
    static constexpr std::uint64_t npos = ~std::uint64_t{0};
    virtual ~IMimeBytes() = default;
    // The first match of needle within [from, end); with lineStart only one at base or
    // right after a LF. npos when there is none.
    virtual std::uint64_t Find(std::uint64_t base, std::uint64_t from, std::uint64_t end, std::string_view needle,
                               bool lineStart) const = 0;
    // Hands the bytes of [offset, end) to put in pieces until put returns false.
    virtual void Read(std::uint64_t offset, std::uint64_t end,
                      const std::function<bool(const char*, std::size_t)>& put) const = 0;
};

// Bytes in memory; a NUL byte ends them, as it ends every search of a body in memory.
class CMimeMemoryBytes : public IMimeBytes {
public:
    CMimeMemoryBytes(const std::uint8_t* data, std::size_t size);
    std::uint64_t GetSize() const { return m_nSize; }
    std::uint64_t Find(std::uint64_t base, std::uint64_t from, std::uint64_t end, std::string_view needle,
                       bool lineStart) const override;
    void Read(std::uint64_t offset, std::uint64_t end,
              const std::function<bool(const char*, std::size_t)>& put) const override;

private:
    const char* m_pData;
    std::size_t m_nSize;
};

// Bytes of a body file, read in its pieces: only a window of them is held at a time.
class CMimeFileBytes : public IMimeBytes {
public:
    explicit CMimeFileBytes(const CBodyFile& file) : m_file(file) {}
    std::uint64_t Find(std::uint64_t base, std::uint64_t from, std::uint64_t end, std::string_view needle,
                       bool lineStart) const override;
    void Read(std::uint64_t offset, std::uint64_t end,
              const std::function<bool(const char*, std::size_t)>& put) const override;

private:
    const CBodyFile& m_file;
};

struct SMimeRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Walks the multipart body in [begin, end) of bytes whose delimiter ("--" and the
// boundary) is given: each part runs from after its delimiter line to before the line end
// in front of the next one; the close delimiter ends the walk, and a part that no delimiter
// line follows runs to end, as MIME readers read a multipart left open. found gets the parts in order (at most maxParts) and returns
// false to stop. preamble, when given, receives the text before the first delimiter line
// (left alone when there is none). Returns the number of parts handed to found.
unsigned WalkMultipart(const IMimeBytes& bytes, std::uint64_t begin, std::uint64_t end, const std::string& delimiter,
                       unsigned maxParts, const std::function<bool(const SMimeRange&)>& found,
                       SMimeRange* preamble = nullptr);

// Texts read from a mail's header (its lines, its Received values, its envelope recipients)
// kept in one block: a header of many short fields or addresses costs little more than its
// bytes, where a list of strings costs two allocations an entry, and a copy of the mail
// copies two blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kvl/CSimpleString.h"

class CHeaderLines {
public:
    int GetCount() const { return static_cast<int>(m_ends.size()); }
    bool IsEmpty() const { return m_ends.empty(); }
    // The line at index (0 is the first); the index exception out of range.
    std::string_view GetLine(int index) const;
    KVL::CString GetAt(int index) const;
    KVL::CString GetHead() const { return GetAt(0); }

    void AddTail(std::string_view line);
    void AddTail(const KVL::CString& line) { AddTail(std::string_view(line.GetBuffer(), line.GetLength())); }
    void AddTail(const char* line) { AddTail(std::string_view(line != nullptr ? line : "")); }
    // One line made of the pieces, put together where it is kept.
    void AddTail(std::initializer_list<std::string_view> pieces);
    void AddHead(std::string_view line);
    void AddHead(const KVL::CString& line) { AddHead(std::string_view(line.GetBuffer(), line.GetLength())); }
    void AddHead(const char* line) { AddHead(std::string_view(line != nullptr ? line : "")); }
    void RemoveAt(int index);
    // Removes every line equal to line; the number removed.
    int Remove(std::string_view line);
    int Remove(const KVL::CString& line) { return Remove(std::string_view(line.GetBuffer(), line.GetLength())); }
    void RemoveAll();
    // Room for bytes more of text and lines more lines, so that a block read line by line is
    // not copied as it grows.
    void Reserve(std::size_t bytes, std::size_t lines);
    // Gives back room reserved and left for the most part unused (a block whose large
    // fields went elsewhere); room about used is kept, as giving it back would copy.
    void ReleaseUnused();
    bool Contains(std::string_view line) const;

    // Walks the lines from the first.
    class CIterator {
    public:
        explicit CIterator(const CHeaderLines& lines) : m_lines(lines) {}
        bool HasNext() const { return m_nIndex < m_lines.GetCount(); }
        // The current line where it lies: valid while the lines are not changed.
        std::string_view Current() const { return m_lines.GetLine(m_nIndex); }
        void Advance() { ++m_nIndex; }
        // The current line as a string, then moves on.
        KVL::CString Next() { return m_lines.GetAt(m_nIndex++); }

    private:
        const CHeaderLines& m_lines;
        int m_nIndex = 0;
    };

private:
    std::size_t StartOf(std::size_t index) const { return index == 0 ? 0 : m_ends[index - 1]; }

    std::string m_text;                 // the lines one after the other
    std::vector<std::uint32_t> m_ends;  // where each line ends in m_text
};

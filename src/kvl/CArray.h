// A growable block of plain elements (used with bytes: message bodies, decoded data,
// received protocol data). It has no lock; its owner serialises access.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kvl/CException.h"
#include "kvl/Types.h"

namespace KVL {

template <typename T>
class CArray {
    static_assert(std::is_trivially_copyable_v<T>, "CArray holds plain elements");

public:
    CArray() = default;
    CArray(const CArray& other) { Assign(other.m_pData, other.m_nSize); }
    CArray(CArray&& other) noexcept
        : m_pData(other.m_pData), m_nSize(other.m_nSize), m_nMaxSize(other.m_nMaxSize), m_nGrowBy(other.m_nGrowBy) {
        other.m_pData = nullptr;
        other.m_nSize = other.m_nMaxSize = other.m_nGrowBy = 0;
    }
    CArray& operator=(const CArray& other) {
        if (this != &other) {
            CArray copy(other);
            Swap(copy);
        }
        return *this;
    }
    CArray& operator=(CArray&& other) noexcept {
        if (this != &other) {
            RemoveAll();
            Swap(other);
        }
        return *this;
    }
    ~CArray() { RemoveAll(); }

    int GetSize() const { return m_nSize; }
    int GetAllocSize() const { return m_nMaxSize; }
    int GetGrowBy() const { return m_nGrowBy; }
    bool IsEmpty() const { return m_nSize == 0; }
    T* GetData() { return m_pData; }
    const T* GetData() const { return m_pData; }

    // Frees the data; the array is as new.
    void RemoveAll() {
        std::free(m_pData);
        m_pData = nullptr;
        m_nSize = m_nMaxSize = m_nGrowBy = 0;
    }

    // Resizes; new elements are zeroed, shrinking keeps the allocation.
    void SetSize(int newSize, int growBy = 0) {
        if (newSize < 0 || growBy < 0) ThrowInvalidParameterException("KVL/CArray", 270);
        if (growBy != 0) m_nGrowBy = growBy;
        if (newSize == 0) {
            std::free(m_pData);
            m_pData = nullptr;
            m_nSize = m_nMaxSize = 0;
            return;
        }
        if (m_pData == nullptr) {
            T* p = static_cast<T*>(std::calloc(static_cast<std::size_t>(newSize), sizeof(T)));
            if (p == nullptr) ThrowOutOfMemoryException("KVL/CArray", 289);
            m_pData = p;
            m_nMaxSize = newSize;
        } else if (newSize > m_nMaxSize) {
            // Growing by half at least: appending piece by piece copies each element only
            // a few times however large the array grows (a mail body of many pieces),
            // with less spare room than doubling; a set growth step is a lower bound.
            int step = m_nMaxSize / 2 > m_nGrowBy ? m_nMaxSize / 2 : m_nGrowBy;
            if (step < 4) step = 4;
            long long wanted = static_cast<long long>(m_nMaxSize) + step;
            int newMax = newSize > wanted ? newSize : static_cast<int>(wanted > 0x7FFFFFFF ? 0x7FFFFFFF : wanted);
            T* p = static_cast<T*>(std::malloc(static_cast<std::size_t>(newMax) * sizeof(T)));
            if (p == nullptr) ThrowOutOfMemoryException("KVL/CArray", 332);
            std::memcpy(p, m_pData, static_cast<std::size_t>(m_nSize) * sizeof(T));
            std::memset(p + m_nSize, 0, static_cast<std::size_t>(newMax - m_nSize) * sizeof(T));
            std::free(m_pData);
            m_pData = p;
            m_nMaxSize = newMax;
        } else if (newSize > m_nSize) {
            std::memset(m_pData + m_nSize, 0, static_cast<std::size_t>(newSize - m_nSize) * sizeof(T));
        }
        m_nSize = newSize;
    }

    T GetAt(int index) const {
        if (index < 0 || index >= m_nSize) ThrowIndexOutOfBoundsException("KVL/CArray", 117);
        return m_pData[index];
    }
    void SetAt(int index, T value) {
        if (index < 0 || index >= m_nSize) ThrowIndexOutOfBoundsException("KVL/CArray", 133);
        m_pData[index] = value;
    }
    T& operator[](int index) {
        if (index < 0 || index >= m_nSize) ThrowIndexOutOfBoundsException("KVL/CArray", 149);
        return m_pData[index];
    }
    const T& operator[](int index) const {
        if (index < 0 || index >= m_nSize) ThrowIndexOutOfBoundsException("KVL/CArray", 149);
        return m_pData[index];
    }

    // Appends one element / count elements.
    void Add(T value) {
        SetSize(m_nSize + 1);
        m_pData[m_nSize - 1] = value;
    }
    void Append(const T* data, int count) {
        if (count < 0 || (count > 0 && data == nullptr)) ThrowInvalidParameterException("KVL/CArray", 560);
        if (count == 0) return;
        if (static_cast<long long>(m_nSize) + count > 0x7FFFFFFF) ThrowOutOfMemoryException("KVL/CArray", 332);
        int old = m_nSize;
        // Data from this array itself moves with it when the block is replaced.
        bool own = m_pData != nullptr && data >= m_pData && data < m_pData + m_nMaxSize;
        std::ptrdiff_t offset = own ? data - m_pData : 0;
        SetSize(old + count);
        std::memmove(m_pData + old, own ? m_pData + offset : data, static_cast<std::size_t>(count) * sizeof(T));
    }
    void Append(const CArray& other) { Append(other.m_pData, other.m_nSize); }

    // Makes room at index for the other array's elements and copies them there; an index
    // past the end leaves a zeroed gap. Returns the number copied.
    int InsertAt(int index, const CArray& other) {
        if (index < 0) ThrowIndexOutOfBoundsException("KVL/CArray", 578);
        if (&other == this) {
            CArray copy(other);
            return InsertAt(index, copy);
        }
        int count = other.m_nSize;
        if (count == 0) return 0;
        if (index < m_nSize) {
            int old = m_nSize;
            SetSize(old + count);
            std::memmove(m_pData + index + count, m_pData + index, static_cast<std::size_t>(old - index) * sizeof(T));
        } else {
            SetSize(index + count);
        }
        std::memcpy(m_pData + index, other.m_pData, static_cast<std::size_t>(count) * sizeof(T));
        return count;
    }

    // Removes count elements from index; the allocation stays.
    void RemoveAt(int index, int count = 1) {
        if (index < 0 || count < 0 || static_cast<long long>(index) + count > m_nSize)
            ThrowIndexOutOfBoundsException("KVL/CArray", 613);
        if (count == 0) return;  // an empty array has no data to move
        std::memmove(m_pData + index, m_pData + index + count,
                     static_cast<std::size_t>(m_nSize - index - count) * sizeof(T));
        m_nSize -= count;
    }

    // Index of the first occurrence of the pattern at or after start, a match that ends
    // with the last element included. Not found: CNoSuchElementException.
    int Find(const T* pattern, int length, int start = 0) const {
        if (start < 0 || start >= m_nSize) ThrowIndexOutOfBoundsException("KVL/CArray", 657);
        if (length <= 0 || pattern == nullptr) ThrowInvalidParameterException("KVL/CArray", 662);
        for (int p = start; static_cast<long long>(p) + length <= m_nSize; ++p)
            if (std::memcmp(m_pData + p, pattern, static_cast<std::size_t>(length) * sizeof(T)) == 0) return p;
        ThrowNoSuchElementException("KVL/CArray", 673);
    }

private:
    void Assign(const T* data, int count) {
        if (count == 0) return;
        SetSize(count);
        std::memcpy(m_pData, data, static_cast<std::size_t>(count) * sizeof(T));
    }
    void Swap(CArray& other) noexcept {
        std::swap(m_pData, other.m_pData);
        std::swap(m_nSize, other.m_nSize);
        std::swap(m_nMaxSize, other.m_nMaxSize);
        std::swap(m_nGrowBy, other.m_nGrowBy);
    }

    T* m_pData = nullptr;
    int m_nSize = 0;
    int m_nMaxSize = 0;
    int m_nGrowBy = 0;
};

using CByteArray = CArray<BYTE>;

}  // namespace KVL

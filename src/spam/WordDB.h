// The Bayesian word database of the spam filter: per word the number of spam and ham
// mails it was learned from and the day it was last changed, plus the two mail counts.
// Stored in "kl_worddb" (binary, little-endian; an older layout without days is read).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

struct CWordNode {
    std::int32_t m_nSpam = 0;
    std::int32_t m_nHam = 0;
    std::uint16_t m_wDay = 0;  // days since 1970-01-01 UTC, cut to 16 bits
};

class CWordDB {
public:
    // The words a filter run asks for: a load keeps only these (the counts stay whole).
    using WordSet = std::unordered_set<std::string_view>;

    CWordDB() = default;
    CWordDB(const CWordDB&) = delete;
    CWordDB& operator=(const CWordDB&) = delete;

    // Remembers path and reads the file. False when it cannot be opened (the database is
    // then unchanged). A file whose layout, counts or lengths do not hold together is
    // refused: the database is left empty, IsRefused() is true and GetRefusal() says why;
    // so is a path that names no regular file (a device, FIFO or folder), which is not read.
    bool Load(const char* path, const WordSet* wanted = nullptr);
    // Load of "kl_worddb" in $MAILCONFIGDIR; false without loading when it is not set.
    bool LoadGlobal(const WordSet* wanted = nullptr);
    // Writes the whole database to the remembered path in the current layout, through a
    // temporary file that replaces the old one only when complete; false (errno set) when
    // that fails or there is no path.
    bool Save() const;
    void Dump(std::FILE* out) const;

    void AddSpamWord(std::string_view word);
    void ForgetSpamWord(std::string_view word);
    void AddHamWord(std::string_view word);
    void ForgetHamWord(std::string_view word);
    double GetSpamProbability(std::string_view word) const;

    const CWordNode* Find(std::string_view word) const;
    std::size_t GetCount() const { return m_map.size(); }
    bool IsRefused() const { return !m_strRefusal.empty(); }
    const std::string& GetRefusal() const { return m_strRefusal; }

    // The file's bytes in the current layout.
    std::string Serialize() const;
    // Reads a whole file image; false (with the reason) when it is refused.
    bool Parse(std::string_view bytes, const WordSet* wanted, std::string& refusal);

    // Today's day number: seconds since 1970 divided by 86400, cut to 16 bits.
    static std::uint16_t Today();

    static constexpr const char kMagic[6] = {'Q', 'K', 'W', 'B', '7', '5'};
    static constexpr double kUnknownWordProbability = 0.4;

    std::string m_strPath;
    std::int32_t m_nSpams = 0;
    std::int32_t m_nHams = 0;
    std::uint16_t m_wExpireDay = 0;  // words of an older day are dropped while loading; 0 keeps all
    // Where Load prints its note; null prints nothing.
    std::FILE* m_pOut = stdout;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, CWordNode, Hash, std::equal_to<>>;
    CWordNode& Node(std::string_view word);
    void Clear();

    Map m_map;
    std::string m_strRefusal;
};

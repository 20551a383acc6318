// The list of learned mails, "kl_maildb": one line per mail learned, its Message-ID (or a
// digest of a mail that has none), a tab and the kind it was learned as. Lines of an older
// learner hold the Message-ID alone; their kind is unknown.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

class CMail;

enum class EMailKind { unknown, spam, ham };

class CLearnedMails {
public:
    // A missing file gives an empty list; false (errno set) when it exists but cannot be read.
    bool Load(const std::string& path);
    // Writes the list to the loaded path through a temporary file; false (errno set) on failure.
    bool Save() const;

    // The kind a mail was learned as; null when it was not learned.
    const EMailKind* Find(const std::string& key) const;
    void Set(const std::string& key, EMailKind kind);
    void Remove(const std::string& key);
    std::size_t GetCount() const { return m_entries.size(); }
    const std::string& GetPath() const { return m_strPath; }

    // The key of a mail: its Message-ID as stored, or "md5:" and the digest of its header
    // block and body when it has none. Line breaks and tabs become "?".
    static std::string MailKey(const CMail& mail);

private:
    struct CEntry {
        EMailKind kind;
        std::uint64_t order;  // the file keeps the order in which mails were learned
    };
    std::string m_strPath;
    std::unordered_map<std::string, CEntry> m_entries;
    std::uint64_t m_nNext = 0;
};

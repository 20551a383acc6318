// The key-value and list files as the web pages read and change them: the pairs in force
// (the first line of a key, as the mail servers read it) and saves that change only the
// lines a request changed, under the file's named lock, through a synced temporary file.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kvl/CFileStatus.h"
#include "kvl/CSimpleString.h"

// A string list with the two additions the pages use.
class CStringListEx : public std::vector<std::string> {
public:
    // Appends every non-empty piece of text between characters of delimiters, untrimmed.
    void AddTokens(const char* text, const char* delimiters);
    // Inserts text before the first element that compares greater byte by byte; an equal
    // element makes it a no-op.
    void AddSorted(const std::string& text);
};

// A "key: value" file. Keys compare exactly, or ignoring case where the owner says so
// (the aliases, whose keys the servers lower-case).
class CStorableMap {
public:
    explicit CStorableMap(bool keysIgnoreCase = false) : m_bIgnoreCase(keysIgnoreCase) {}
    virtual ~CStorableMap() = default;

    bool Load(const char* path);
    // The file name joined to the folder in the environment variable; false when unset.
    bool LoadFromConfigDir(const char* fileName, const char* envVarName);
    bool IsLoaded() const { return m_bLoaded; }
    // True when the file is not the version of the last load or save (see
    // KVL::CStorableFile::IsChanged); remembers the new one.
    bool HasChanged();

    // The value of the first accepted line of the key.
    bool Lookup(const std::string& key, std::string& value) const;
    bool Contains(const std::string& key) const;
    // Changes the map and remembers the change for Save.
    void SetAt(const std::string& key, const std::string& value);
    bool RemoveKey(const std::string& key);
    int GetCount() const { return static_cast<int>(m_pairs.size()); }
    // The accepted pairs in file order, new keys last.
    const std::vector<std::pair<std::string, std::string>>& GetPairs() const { return m_pairs; }

    // Applies the remembered changes to the file as it is now (read again under the named
    // lock of its path): a changed key's first line gets the new value, a removed key's
    // lines go, a new key is appended; every other line stays byte for byte. False when the
    // file cannot be read or replaced (nothing changed then).
    bool Save();
    const std::string& GetPath() const { return m_strPath; }

    // How an Update or a judged Save ended.
    enum class EUpdate { kDone, kNotLoaded, kRefused, kNotSaved };
    // Save, when accept takes the file's text as it is now (under the lock) and as the
    // remembered changes would make it; kRefused (nothing written) when it does not. Once
    // accept took it, finish runs still under the lock, told whether the file was written:
    // what goes with the change (an account folder made or removed) is done before any
    // other writer judges the file.
    using FAccept = std::function<bool(const std::string& now, const std::string& changed)>;
    using FFinish = std::function<void(bool written)>;
    EUpdate Save(const FAccept& accept, const FFinish& finish = FFinish());
    // The file's text as loaded, and as the remembered changes would make it.
    std::string GetLoadedText() const;
    std::string GetChangedText() const;
    // One change of the file as it is now: under the file's named lock it loads path again
    // (a missing file as empty when mayCreate), lets edit change the map (false refuses and
    // saves nothing) and saves. What another writer saved before the lock stays.
    EUpdate Update(const std::string& path, bool mayCreate, const std::function<bool()>& edit);

    // The key and value of a file line as the servers' reader takes them apart (comment
    // from the first '#', a key in double quotes may hold the separator); false for a
    // line without a pair.
    static bool ParseLine(const std::string& line, std::string& key, std::string& value);
    // The line the writer puts down for a pair: key, ':', a tab, the value.
    static std::string FormatLine(const std::string& key, const std::string& value);

protected:
    // The key and value of a file line as the servers read this file (ParseLine unless the
    // file's keys are read otherwise); Load and the changes of Save find lines by it.
    virtual bool ReadPair(const std::string& line, std::string& key, std::string& value) const {
        return ParseLine(line, key, value);
    }
    // Called for every pair read; may change both; false leaves the line out of the map
    // (the line itself stays in the file).
    virtual bool ValidatePair(std::string& key, std::string& value);
    virtual bool OnBeforeRead() { return true; }

    bool KeyEquals(const std::string& a, const std::string& b) const;
    int IndexOf(const std::string& key) const;

private:
    struct CChange {
        std::string key;
        std::string value;
        bool remove;
    };
    static bool ReadLines(const std::string& path, std::vector<std::string>& lines);
    // The remembered changes applied to a file's lines.
    void ApplyChanges(std::vector<std::string>& lines) const;

    bool m_bIgnoreCase;
    bool m_bLoaded = false;
    std::string m_strPath;
    KVL::CFileStamp m_stamp;
    std::vector<std::pair<std::string, std::string>> m_pairs;
    std::vector<CChange> m_changes;
    std::vector<std::string> m_lines;  // as loaded
};

// A configuration file of the pages (vorq.cfg, feltrane.cfg, the rights file).
class CConfigMap : public CStorableMap {
public:
    // atoi of the value; the default when the key is missing.
    int GetInt(const char* key, int def) const;
    std::string GetString(const char* key, const char* def) const;
};

// A list file of one entry a line (the local domains), changed line by line as the map.
class CStorableList {
public:
    virtual ~CStorableList() = default;
    bool Load(const char* path);
    bool LoadFromConfigDir(const char* fileName, const char* envVarName);
    bool IsLoaded() const { return m_bLoaded; }
    const std::vector<std::string>& GetEntries() const { return m_entries; }
    // Index of the first entry equal to text ignoring case; -1 when none.
    int FindNoCase(const std::string& text) const;
    void AddTail(const std::string& entry);
    // Removes the first entry equal to text ignoring case; false when there is none.
    bool RemoveNoCase(const std::string& text);
    // As CStorableMap::Save: removed entries' lines go, added ones are appended.
    bool Save();
    const std::string& GetPath() const { return m_strPath; }

private:
    bool m_bLoaded = false;
    std::string m_strPath;
    std::vector<std::string> m_entries;
    std::vector<std::pair<std::string, bool>> m_changes;  // entry, true = add
};

// The named lock of a configuration file that the pages rewrite: its full path.
KVL::CString ConfigFileLockName(const char* path);
// Writes text to "<path>.tmp", syncs it and renames it over path (mode 0600 for a new
// file, else the old one's). False on any failure; the old file then stays.
bool ReplaceFileContents(const std::string& path, const std::string& text);

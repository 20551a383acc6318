// A record file of text lines that grows by appended lines, each append synced under the
// file's lock, and is rewritten whole only when its owner sweeps it. Several processes may
// record into one: an append never loses another's lines, and a rewrite is made from what
// the file holds at that moment, under the same lock.
#pragma once
#include <functional>
#include <string>

class CAppendedRecord {
public:
    // owner: the class named in the log lines of a failed rewrite.
    explicit CAppendedRecord(const char* owner) : m_pszOwner(owner) {}

    void SetPath(std::string path) { m_strPath = std::move(path); }
    const std::string& GetPath() const { return m_strPath; }

    // The record's whole lines; a last line without its newline (an append cut short by a
    // kill) is left out. False with errno (ENOENT: there is no record).
    bool Read(std::string& text) const;
    // Appends lines (each ending in "\n") in one write, on disk before this returns; a cut
    // last line left by a kill is removed first. False with errno.
    bool Append(const std::string& lines) const;
    // Replaces the record with what rewrite makes of its whole lines: written aside, synced
    // and renamed in (an empty result removes the record). False with errno, the record
    // then as it was.
    bool Rewrite(const std::function<std::string(const std::string& lines)>& rewrite) const;

private:
    // Opens the record at the path (made when create) and locks it (lockType of flock);
    // the file locked is the one the path names once the lock is held. -1 with errno.
    // A link or another kind of file put at the path, not a folder, is replaced with an
    // empty record when made (create).
    int OpenLocked(int lockType, bool create, bool& created) const;
    // Puts an empty record in place of what is at the path; false with errno.
    bool ReplaceOther() const;

    const char* m_pszOwner;
    std::string m_strPath;
};

// Mail files whose mail went where it had to go (sent to the next server, delivered to
// every recipient, or to some of them) while the file itself could not be removed or
// rewritten: a read-only or failing file system. The agents pass such a file over, and
// the recipients served of one are left out of its next delivery, after a reload and
// after a stop and start alike, until the file can be removed. Kept in "servedfiles" of
// the configuration folder, outside the folders whose failure it outlives.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "AppendedRecord.h"

// One line a file: "whole|part <device> <inode> <size> <modified, ns> <path>", a file
// served to some of its recipients ("part") followed by one line "+ <recipient>" each. A file is known by
// these four as well as by its path, so a record never stands for another file of the
// same name. Blanks, control bytes and "%" in paths and recipients are written "%XX".
// Each record is appended (a later line of the same file adds to an earlier one); the
// file is written anew only at a sweep, without the lines of files gone, so that its cost
// per record stays flat however many it holds.
class CServedFiles {
public:
    // The name of the file in the configuration folder.
    static constexpr const char* kFileName = "servedfiles";
    // How often the files recorded are tried again (CServedFiles::Sweep).
    static constexpr int kSweepSeconds = 10;

    // path: where the record is kept (empty: in memory only).
    explicit CServedFiles(std::string path = std::string()) : m_record("CServedFiles") {
        m_record.SetPath(std::move(path));
    }
    CServedFiles(const CServedFiles&) = delete;
    CServedFiles& operator=(const CServedFiles&) = delete;

    void SetPath(std::string path) { m_record.SetPath(std::move(path)); }
    const std::string& GetPath() const { return m_record.GetPath(); }
    // Reads what an earlier run recorded (start-up).
    void Load();

    // The mail of the file at path went where it had to, and the file stays: recorded (the
    // file, a lasting record, synced, before this returns). False when there is no file
    // at path to record; a record that could not be written is kept in memory, told, and
    // written at a later sweep.
    bool AddServed(const char* path);
    // The file at path was delivered to recipients, and could not be rewritten without them.
    bool AddRecipients(const char* path, const std::vector<std::string>& recipients);
    // Whether the file at path is recorded as served whole.
    bool IsServed(const char* path);
    // The recipients of the file at path recorded as served (none: empty).
    std::set<std::string> ServedRecipients(const char* path);
    // The agent removed or rewrote the file at path: its record goes.
    void Forget(const char* path);
    // Removes the files recorded as served whole where it can now, drops the records of
    // files gone or replaced, and writes the record where it could not be written before.
    // At most every kSweepSeconds (of now, KVL::CTime::GetSteadySeconds) unless forced.
    void Sweep(std::int64_t now, bool force = false);
    std::size_t GetCount() const;

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;  // nanoseconds since the epoch
        bool operator==(const Identity& other) const {
            return device == other.device && inode == other.inode && size == other.size && modified == other.modified;
        }
    };
    struct Entry {
        Identity identity;
        bool whole = false;
        std::set<std::string> recipients;  // served, of a file served in part
    };
    enum class Look { same, gone, other, unknown };

    static Look LookAt(const char* path, const Identity& recorded, Identity* now = nullptr);
    // The entry of the file now at path; null when there is none (a record of another file
    // that was at path goes). Under m_mx.
    Entry* Find(const char* path);
    bool Record(const char* path, bool whole, const std::vector<std::string>& recipients);
    // Appends the lines of a record (entry as now, recipients those newly served); a record
    // that could not be written is written at the next sweep. Under m_mx.
    void Append(const std::string& path, const Entry& entry, const std::set<std::string>& recipients);
    // Writes the record anew from what it holds and what is recorded here, without the
    // files gone or replaced (removes it when nothing is left). Under m_mx.
    bool Save();
    // Reads the lines of a record into entries; the count of damaged lines.
    static std::size_t Parse(const std::string& text, std::map<std::string, Entry>& entries);
    static std::string Format(const std::map<std::string, Entry>& entries);
    static std::string FormatEntry(const std::string& path, const Entry& entry, const std::set<std::string>& recipients);

    CAppendedRecord m_record;
    mutable std::mutex m_mx;
    std::map<std::string, Entry> m_entries;
    std::atomic<bool> m_bAny{false};  // a look without the lock while nothing is recorded
    bool m_bUnsaved = false;
    bool m_bStale = false;  // the file holds records of files forgotten since it was written
    std::map<std::string, Identity> m_forgotten;  // since the file was written
    std::int64_t m_nLastSweep = 0;
};

// What the storable text files (configuration, list and number-map files) share: opening
// for a load, noticing a changed file, and replacing a file safely through "<path>.tmp".
#pragma once
#include <atomic>
#include <cstddef>

#include "kvl/CBufferedStreamWriter.h"
#include "kvl/CFileStatus.h"
#include "kvl/CSimpleString.h"
#include "kvl/CTextFile.h"

namespace KVL {

class CStorableFile {
public:
    // Opens path for reading (others may read, no one may write) with the further open
    // flags given (CFile::modeOneName) and takes the stamp of the file opened; false with
    // errno set when it cannot be opened (stamp then stays as it was). Only a regular file
    // or the null device (an empty table) is opened: a folder gives EISDIR, a FIFO, socket
    // or any other device EINVAL, before a byte is read.
    static bool OpenForLoad(CTextFile& file, const char* path, CFileStamp& stamp, int flags = 0);
    // True when the file at path is not the version described by known: another inode,
    // size, modification or status change time. A file put back with an old time is
    // therefore a change, and so is one that appears where none was (known all 0).
    // False when it cannot be read (for example deleted).
    static bool IsChanged(const char* path, const CFileStamp& known);
    // Creates "<path>.tmp" new for writing (CFile::modeFresh), locked exclusively, with the
    // permission bits and owner of the file at path (0600 when there is none); false when
    // it cannot.
    static bool OpenTemp(CTextFile& file, const char* path);
    // Writes out the writer, forces the data to disk and closes; errors raise.
    static void FinishTemp(CTextFile& file, CBufferedStreamWriter& writer);
    // Keeps the old file as "<path>.bak" (when backup is set) and renames "<path>.tmp"
    // over path: up to 3 attempts, retrying after attempt x 500 ms only for access
    // denied (5) or a sharing violation (32). Failures are logged with className's
    // messages and give false; the temporary file then stays behind.
    static bool Replace(const char* path, bool backup, const char* className);
    // Puts text in place of the file at path whole: written to "<path>.tmp" (OpenTemp),
    // forced to disk and renamed over it (Replace), so that a crash leaves the old file or
    // the new one. False when that failed (errno set unless the rename failed, which is
    // logged); the file at path is then as it was.
    static bool ReplaceWith(const char* path, const void* text, std::size_t size, const char* className);
    // The text before the first "#" of line, and the comment from it (empty without one).
    static void SplitComment(const CSimpleString& line, CSimpleString& text, CSimpleString& comment);

    // The rename that puts a finished temporary file in place: KVL::CFile::Rename in
    // every program; tests put a failing or crashing one here.
    static bool (*s_pfnRename)(const char* from, const char* to);
};

// Clears a modified flag for the length of a save and sets it again unless the save is
// kept: a change made meanwhile marks the flag again, so the next save takes it, and a
// failed save (false or an exception) leaves it marked too.
class CPendingSave {
public:
    explicit CPendingSave(std::atomic<bool>& modified) : m_modified(modified) { m_modified = false; }
    ~CPendingSave() {
        if (!m_bKept) m_modified = true;
    }
    CPendingSave(const CPendingSave&) = delete;
    CPendingSave& operator=(const CPendingSave&) = delete;
    void Keep() { m_bKept = true; }

private:
    std::atomic<bool>& m_modified;
    bool m_bKept = false;
};

}  // namespace KVL

// What the storable text files (configuration, list and number-map files) do alike around
// their own line format: load into a container built aside and swapped in, notice a
// changed file, and save through a temporary file that replaces the old one.
#pragma once
#include <atomic>

#include "kvl/CBufferedStreamWriter.h"
#include "kvl/CFileInputStream.h"
#include "kvl/CFileStatus.h"
#include "kvl/CHashMap.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CTime.h"

namespace KVL {

template <class Container>
class CStorableContainer : public Container {
public:
    ~CStorableContainer() override;

    void OnModified() override { m_bModified = true; }

    // Reads path into a new container and swaps it in under the container's lock, so a
    // lookup during a reload sees the old entries or the new ones, never a partial set.
    // False when the file cannot be opened or a hook refuses (the old entries then stay);
    // a read error raises CFileException and also leaves the old entries. Only a regular
    // file or the null device (no entries) is read: a FIFO, folder or other device fails
    // at once with errno telling why (CStorableFile::OpenForLoad).
    bool Load(const char* path);
    // Further open flags for Load (CFile::modeOneName for a file in a folder others may
    // write, CFile::modeRegularOnly for a record a program keeps itself); a refused file
    // makes Load false with errno telling why (CFile::RefusalReason).
    void SetLoadFlags(int flags) { m_nLoadFlags = flags; }
    // As Load, but a file that is not there is an empty list (true): for optional lists,
    // whose last entries must not stay in force once their file or key is gone.
    bool LoadOrEmpty(const char* path);
    // As Load, with text standing for the file's contents (lines end at LF, CRs dropped as
    // the file reader drops them): what a load would make of a file before it is written.
    // The path and the file's version are left unset.
    bool LoadText(const CSimpleString& text);
    // Writes "<path>.tmp", syncs it and renames it over path (null: the loaded path);
    // with backup the old file is kept as "<path>.bak". False when the temporary file
    // cannot be made or a rename fails (logged); write errors raise.
    bool Save(const char* path = nullptr, bool backup = false);
    // True when the file changed since the last Load or Save; false when it cannot be
    // read (for example deleted).
    bool IsModified() const;
    // Loads the file again when IsModified; true when it did and the load succeeded.
    bool ReloadIfModified();

    const CSimpleString& GetPath() const { return m_strPath; }
    // The version of the file the entries were read from (all 0 for a missing file).
    const CFileStamp& GetFileStamp() const { return m_stampFile; }
    bool IsLoaded() const { return m_bLoaded; }
    bool HasChanges() const { return m_bModified; }

protected:
    // className names the class in the log lines of a failed save.
    explicit CStorableContainer(const char* className);

    // Before the file is opened; false makes Load return false.
    virtual bool OnBeforeLoad() { return true; }
    // After the new entries are in place; the result is ignored.
    virtual bool OnAfterLoad() { return true; }
    // With the file open, before the first line (the old entries are still in place);
    // false makes Load return false.
    virtual bool OnBeforeRead() { return true; }
    // After the new entries are in place; false makes Load return false.
    virtual bool OnAfterRead() { return true; }

    // The file format of the class. ReadLine takes one line of the file into the
    // entries built aside and, where the line is to be remembered for a save, into lines;
    // it may change line.
    virtual void ReadLine(CSimpleString& line, Container& entries, CList<CSimpleString>& lines) = 0;
    // Writes the remembered lines with the current entries, then the entries they did
    // not name.
    virtual void WriteEntries(CBufferedStreamWriter& writer) = 0;

    CSimpleString m_strPath;
    CList<CSimpleString> m_lstLines;
    CTime m_timeFile;
    std::atomic<bool> m_bLoaded;
    std::atomic<bool> m_bModified;
    CFileStamp m_stampFile;
    int m_nLoadFlags = 0;
    // The number of the line of the file ReadLine is given (1 for the first), for messages.
    int m_nReadLine = 0;

private:
    // Puts what a load read in place of the old entries, then runs the after-load hooks.
    bool PutInPlace(Container& entries, CList<CSimpleString>& lines, const CFileStamp& stamp);

    const char* m_pszClassName;
};

// Built once in CStorableContainer.cpp for the containers of the storable classes.
extern template class CStorableContainer<CHashMap<CSimpleString, CSimpleString>>;
extern template class CStorableContainer<CHashMap<unsigned, unsigned>>;
extern template class CStorableContainer<CList<CSimpleString>>;

}  // namespace KVL

// Loading, change checks and safe saving shared by the storable text files.
#include "kvl/CStorableContainer.h"

#include <cerrno>
#include <sys/stat.h>

#include "kvl/CFileOutputStream.h"
#include "kvl/CStorableFile.h"

namespace KVL {

template <class Container>
CStorableContainer<Container>::CStorableContainer(const char* className)
    : Container(true), m_lstLines(true), m_timeFile(0), m_bLoaded(false), m_bModified(false),
      m_pszClassName(className) {}

template <class Container>
CStorableContainer<Container>::~CStorableContainer() = default;

template <class Container>
bool CStorableContainer<Container>::Load(const char* path) {
    m_strPath = path ? path : "";
    if (!OnBeforeLoad()) return false;
    CTextFile file;
    CFileStamp stamp = m_stampFile;
    if (!CStorableFile::OpenForLoad(file, m_strPath, stamp, m_nLoadFlags)) return false;
    if (!OnBeforeRead()) return false;

    // The new entries are built aside and put in place whole.
    Container entries(false);
    CList<CSimpleString> lines(false);
    CFileInputStream in(&file);
    CSimpleString line;
    m_nReadLine = 0;
    while (in.ReadLine(line)) {
        ++m_nReadLine;
        ReadLine(line, entries, lines);
    }
    while (!lines.IsEmpty() && lines.GetTail().IsEmpty()) lines.RemoveAt(lines.GetCount() - 1);
    file.Close();
    return PutInPlace(entries, lines, stamp);
}

template <class Container>
bool CStorableContainer<Container>::LoadText(const CSimpleString& text) {
    m_strPath.Empty();
    if (!OnBeforeLoad() || !OnBeforeRead()) return false;
    Container entries(false);
    CList<CSimpleString> lines(false);
    CSimpleString line;
    m_nReadLine = 0;
    // Split as CFileInputStream::ReadLine reads a file: a last line without LF still counts.
    for (unsigned i = 0, n = text.GetLength(); i < n;) {
        line.Empty();
        for (; i < n && text[i] != '\n'; ++i)
            if (text[i] != '\r') line += text[i];
        ++i;
        ++m_nReadLine;
        ReadLine(line, entries, lines);
    }
    while (!lines.IsEmpty() && lines.GetTail().IsEmpty()) lines.RemoveAt(lines.GetCount() - 1);
    return PutInPlace(entries, lines, CFileStamp());
}

template <class Container>
bool CStorableContainer<Container>::LoadOrEmpty(const char* path) {
    if (Load(path)) return true;
    struct stat st {};
    if (m_strPath.IsEmpty() || ::stat(m_strPath, &st) == 0 || errno != ENOENT) return false;
    Container entries(false);
    CList<CSimpleString> lines(false);
    // No stamp: the file counts as changed as soon as it is made, whatever its time.
    return PutInPlace(entries, lines, CFileStamp());
}

template <class Container>
bool CStorableContainer<Container>::PutInPlace(Container& entries, CList<CSimpleString>& lines,
                                               const CFileStamp& stamp) {
    {
        // Lines before entries: the order Save takes them in.
        CAutoLock linesLock(m_lstLines);
        m_lstLines = lines;
        // Either step replaces every entry under the container's lock at once.
        if constexpr (requires { this->Swap(entries); }) this->Swap(entries);
        else Container::operator=(entries);
    }
    m_stampFile = stamp;
    m_timeFile = CTime(stamp.nModifiedNs / 1000000000);
    if (!OnAfterRead()) return false;
    OnAfterLoad();
    m_bLoaded = true;
    m_bModified = false;
    return true;
}

template <class Container>
bool CStorableContainer<Container>::Save(const char* path, bool backup) {
    CSimpleString target = path ? CSimpleString(path) : m_strPath;
    CTextFile file;
    if (!CStorableFile::OpenTemp(file, target)) return false;
    // Cleared before the entries are written, so a change made meanwhile goes into the
    // next save.
    CPendingSave pending(m_bModified);
    CFileOutputStream out(&file);
    CBufferedStreamWriter writer(&out);
    WriteEntries(writer);
    CStorableFile::FinishTemp(file, writer);

    if (!CStorableFile::Replace(target, backup, m_pszClassName)) return false;
    pending.Keep();
    m_timeFile = CTime();
    if (target == m_strPath) m_stampFile = CFileStamp::Of(target);
    return true;
}

template <class Container>
bool CStorableContainer<Container>::IsModified() const {
    return CStorableFile::IsChanged(m_strPath, m_stampFile);
}

template <class Container>
bool CStorableContainer<Container>::ReloadIfModified() {
    if (!IsModified()) return false;
    CSimpleString path = m_strPath;
    return Load(path);
}

template class CStorableContainer<CHashMap<CSimpleString, CSimpleString>>;
template class CStorableContainer<CHashMap<unsigned, unsigned>>;
template class CStorableContainer<CList<CSimpleString>>;

}  // namespace KVL

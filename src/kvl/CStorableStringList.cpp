// Loading and saving list files.
#include "kvl/CStorableStringList.h"

#include "kvl/CBufferedStreamWriter.h"
#include "kvl/CFileInputStream.h"
#include "kvl/CFileOutputStream.h"
#include "kvl/CStorableFile.h"

namespace KVL {

CStorableStringList::CStorableStringList()
    : CList(true), m_lstLines(true), m_timeFile(0), m_bLoaded(false), m_bModified(false), m_bTrim(true) {}

CStorableStringList::~CStorableStringList() = default;

bool CStorableStringList::ValidateEntry(CSimpleString&) { return true; }

bool CStorableStringList::Load(const char* path) {
    m_strPath = path ? path : "";
    if (!OnBeforeLoad()) return false;
    CTextFile file;
    CFileStatus status = m_statusFile;
    if (!CStorableFile::OpenForLoad(file, m_strPath, status)) return false;
    if (!OnBeforeRead()) return false;

    CList<CSimpleString> entries(false);
    CList<CSimpleString> lines(false);
    CFileInputStream in(&file);
    CSimpleString line;
    while (in.ReadLine(line)) {
        lines.AddTail(line);
        CSimpleString entry = line.LeftOf('#');
        if (m_bTrim) entry.Trim();
        if (!entry.IsEmpty() && ValidateEntry(entry)) entries.AddTail(entry);
    }
    while (!lines.IsEmpty() && lines.GetTail().IsEmpty()) lines.RemoveAt(lines.GetCount() - 1);
    file.Close();

    {
        CAutoLock linesLock(m_lstLines);
        m_lstLines = lines;
        // The assignment replaces every entry under the list's lock in one step.
        CList<CSimpleString>::operator=(entries);
    }
    m_statusFile = status;
    m_timeFile = status.m_timeModified;
    if (!OnAfterRead()) return false;
    OnAfterLoad();
    m_bLoaded = true;
    m_bModified = false;
    return true;
}

bool CStorableStringList::Save(const char* path, bool backup) {
    CSimpleString target = path ? CSimpleString(path) : m_strPath;
    CTextFile file;
    if (!CStorableFile::OpenTemp(file, target)) return false;
    CFileOutputStream out(&file);
    CBufferedStreamWriter writer(&out);

    CList<CSimpleString> written(false);
    {
        CAutoLock linesLock(m_lstLines);
        for (CList<CSimpleString>::CIterator it(m_lstLines); it.HasNext(); it.Advance()) {
            const CSimpleString& line = it.Current();
            int hash = line.Find('#');
            CSimpleString comment = hash < 0 ? CSimpleString() : line.Mid(static_cast<unsigned>(hash));
            CSimpleString entry = hash < 0 ? line : line.Left(static_cast<unsigned>(hash));
            if (m_bTrim) entry.Trim();
            if (entry.IsEmpty()) {
                writer.WriteLine(comment);
            } else if (Contains(entry)) {
                if (comment.IsEmpty()) {
                    writer.WriteLine(entry);
                } else {
                    CSimpleString text;
                    text.Format("%s\t%s", entry.GetBuffer(), comment.GetBuffer());
                    writer.WriteLine(text);
                }
                written.AddTail(entry);
            }
        }
    }
    {
        CAutoLock lock(this);
        for (CIterator it(this); it.HasNext(); it.Advance())
            if (!written.Contains(it.Current())) writer.WriteLine(it.Current());
    }
    CStorableFile::FinishTemp(file, writer);

    if (!CStorableFile::Replace(target, backup, "CStorableStringList")) return false;
    m_bModified = false;
    m_timeFile = CTime();
    if (target == m_strPath) CStorableFile::ReadStatus(target, m_statusFile);
    return true;
}

bool CStorableStringList::IsModified() const { return CStorableFile::IsChanged(m_strPath, m_statusFile); }

bool CStorableStringList::ReloadIfModified() {
    if (!IsModified()) return false;
    CSimpleString path = m_strPath;
    return Load(path);
}

}  // namespace KVL

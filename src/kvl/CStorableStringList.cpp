// Reading and writing the lines of list files.
#include "kvl/CStorableStringList.h"

#include "kvl/CStorableFile.h"

namespace KVL {

CStorableStringList::CStorableStringList() : CStorableContainer("CStorableStringList"), m_bTrim(true) {}

CStorableStringList::~CStorableStringList() = default;

bool CStorableStringList::ValidateEntry(CSimpleString&) { return true; }

void CStorableStringList::ReadLine(CSimpleString& line, CList<CSimpleString>& entries, CList<CSimpleString>& lines) {
    lines.AddTail(line);
    CSimpleString entry = line.LeftOf('#');
    if (m_bTrim) entry.Trim();
    if (!entry.IsEmpty() && ValidateEntry(entry)) entries.AddTail(entry);
}

void CStorableStringList::WriteEntries(CBufferedStreamWriter& writer) {
    CList<CSimpleString> written(false);
    {
        CAutoLock linesLock(m_lstLines);
        CSimpleString entry, comment;
        for (CList<CSimpleString>::CIterator it(m_lstLines); it.HasNext(); it.Advance()) {
            CStorableFile::SplitComment(it.Current(), entry, comment);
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
}

}  // namespace KVL

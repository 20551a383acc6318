// Reading and writing the lines of list files.
#include "kvl/CStorableStringList.h"

#include <string_view>
#include <unordered_set>

#include "kvl/CFileInputStream.h"
#include "kvl/CStorableFile.h"

namespace KVL {

CStorableStringList::CStorableStringList() : CStorableContainer("CStorableStringList"), m_bTrim(true) {}

CStorableStringList::~CStorableStringList() = default;

bool CStorableStringList::ValidateEntry(CSimpleString&) { return true; }

// Worked example: "  alice # admin" gives "alice" with trim and "  alice " without it.
CSimpleString CStorableStringList::EntryOf(const CSimpleString& line, bool trim) {
    CSimpleString entry = line.LeftOf('#');
    if (trim) entry.Trim();
    return entry;
}

void CStorableStringList::ReadLine(CSimpleString& line, CList<CSimpleString>& entries, CList<CSimpleString>& lines) {
    // Every line is remembered, including blank, comment-only and refused ones. Only validated,
    // non-empty text becomes an entry.
    lines.AddTail(line);
    CSimpleString entry = EntryOf(line, m_bTrim);
    if (!entry.IsEmpty() && ValidateEntry(entry)) entries.AddTail(entry);
}

// Always trims, whatever m_bTrim is, and never calls ValidateEntry.
bool CStorableStringList::ForEachEntry(const char* path, int flags,
                                       const std::function<void(const CSimpleString&)>& take) {
    CTextFile file;
    CFileStamp stamp;
    if (!CStorableFile::OpenForLoad(file, path, stamp, flags)) return false;
    CFileInputStream in(&file);
    CSimpleString line;
    while (in.ReadLine(line)) {
        CSimpleString entry = EntryOf(line, true);
        if (!entry.IsEmpty()) take(entry);
    }
    file.Close();
    return true;
}

void CStorableStringList::WriteEntries(CBufferedStreamWriter& writer) {
    // Sets of the entries, not searches of the list per line: a save stays linear in the
    // list's size (a member list of tens of thousands of lines).
    CAutoLock linesLock(m_lstLines);
    // The lines lock is taken before the list's lock, the same order PutInPlace takes them in.
    CAutoLock lock(this);
    std::unordered_set<std::string_view> current;
    for (CIterator it(this); it.HasNext(); it.Advance())
        current.emplace(it.Current().GetBuffer(), it.Current().GetLength());
    // Views of the list's own strings, which stay put under its lock.
    std::unordered_set<std::string_view> written;
    CSimpleString entry, comment;
    for (CList<CSimpleString>::CIterator it(m_lstLines); it.HasNext(); it.Advance()) {
        CStorableFile::SplitComment(it.Current(), entry, comment);
        if (m_bTrim) entry.Trim();
        // A blank or comment-only line writes only its comment.
        if (entry.IsEmpty()) {
            writer.WriteLine(comment);
        } else if (auto found = current.find(std::string_view(entry.GetBuffer(), entry.GetLength()));
                   found != current.end()) {
            if (comment.IsEmpty()) {
                writer.WriteLine(entry);
            } else {
                CSimpleString text;
                text.Format("%s\t%s", entry.GetBuffer(), comment.GetBuffer());
                writer.WriteLine(text);
            }
            // Each remembered line whose entry is still in the list is written, so an entry
            // repeated in the file is written each time.
            written.insert(*found);
        }
    }
    // Entries that no remembered line wrote, that is new ones, are appended in list order.
    for (CIterator it(this); it.HasNext(); it.Advance())
        if (written.count(std::string_view(it.Current().GetBuffer(), it.Current().GetLength())) == 0)
            writer.WriteLine(it.Current());
}

}  // namespace KVL

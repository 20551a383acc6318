// Loading and saving number map files.
#include "kvl/CStorableUINTHash.h"

#include <climits>
#include <cstdlib>

#include "kvl/CBufferedStreamWriter.h"
#include "kvl/CFileInputStream.h"
#include "kvl/CFileOutputStream.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"

namespace KVL {

CStorableUINTHash::CStorableUINTHash()
    : CHashMap(true), m_lstLines(true), m_timeFile(0), m_bLoaded(false), m_bModified(false), m_bKeepComments(true),
      m_chSeparator(':') {}

CStorableUINTHash::~CStorableUINTHash() = default;

bool CStorableUINTHash::ValidatePair(unsigned, unsigned) { return true; }

unsigned CStorableUINTHash::ParseNumber(const char* text) {
    long long n = std::strtoll(text ? text : "", nullptr, 10);
    // Negative numbers as they were printed ("%d" of a large key) come back unchanged.
    if (n < INT_MIN) n = INT_MIN;
    if (n > static_cast<long long>(UINT_MAX)) n = UINT_MAX;
    return static_cast<unsigned>(n);
}

bool CStorableUINTHash::Load(const char* path) {
    m_strPath = path ? path : "";
    if (!OnBeforeLoad()) return false;
    CTextFile file;
    CFileStatus status = m_statusFile;
    if (!CStorableFile::OpenForLoad(file, m_strPath, status)) return false;
    if (!OnBeforeRead()) return false;

    CHashMap<unsigned, unsigned> table(false);
    CList<CSimpleString> lines(false);
    CFileInputStream in(&file);
    CSimpleString line;
    while (in.ReadLine(line)) {
        line.Trim();
        CSimpleString text = line.LeftOf('#');
        int sep = text.Find(m_chSeparator);
        if (sep >= 0) {
            CSimpleString keyText = text.Left(static_cast<unsigned>(sep));
            CSimpleString valueText = text.Mid(static_cast<unsigned>(sep + 1));
            keyText.Trim();
            valueText.Trim();
            unsigned key = ParseNumber(keyText), value = ParseNumber(valueText);
            if (table.FindNode(key) != nullptr || !ValidatePair(key, value)) continue;
            table.SetAt(key, value);
        }
        lines.AddTail(line);
    }
    while (!lines.IsEmpty() && lines.GetTail().IsEmpty()) lines.RemoveAt(lines.GetCount() - 1);
    file.Close();

    {
        CAutoLock linesLock(m_lstLines);
        m_lstLines = lines;
        Swap(table);
    }
    m_statusFile = status;
    m_timeFile = status.m_timeModified;
    if (!OnAfterRead()) return false;
    OnAfterLoad();
    m_bLoaded = true;
    m_bModified = false;
    return true;
}

bool CStorableUINTHash::Save(const char* path, bool backup) {
    CSimpleString target = path ? CSimpleString(path) : m_strPath;
    CTextFile file;
    if (!CStorableFile::OpenTemp(file, target)) return false;
    CFileOutputStream out(&file);
    CBufferedStreamWriter writer(&out);

    CHashMap<unsigned, bool> remaining(false);
    {
        CAutoLock lock(this);
        for (CIterator it = GetIterator(); it.HasNext(); it.Advance()) remaining.SetAt(it.GetKey(), true);
    }
    // Writes one pair; keyText is the key as the old line had it, or null for a new key.
    auto writePair = [&](unsigned key, const char* keyText, const CSimpleString& comment) {
        unsigned value = 0;
        if (!Lookup(key, value)) {
            CSimpleString shown;
            if (keyText) shown = keyText;
            else shown.Format("%d", static_cast<int>(key));
            GetLogger().Warning("CStorableUINTHash::Save: no value for key \"%s\" found at %s:%d, this is normally "
                                "impossible",
                                shown.GetBuffer(), "KVL/CStorableUINTHash", __LINE__);
            return;
        }
        CSimpleString text;
        if (keyText == nullptr)
            text.Format("%d%c %d", static_cast<int>(key), m_chSeparator, static_cast<int>(value));
        else if (m_bKeepComments && !comment.IsEmpty())
            text.Format("%s%c %d\t%s", keyText, m_chSeparator, static_cast<int>(value), comment.GetBuffer());
        else
            text.Format("%s%c %d", keyText, m_chSeparator, static_cast<int>(value));
        writer.WriteLine(text);
    };
    {
        CAutoLock linesLock(m_lstLines);
        for (CList<CSimpleString>::CIterator it(m_lstLines); it.HasNext(); it.Advance()) {
            const CSimpleString& line = it.Current();
            int hash = line.Find('#');
            CSimpleString comment = hash < 0 ? CSimpleString() : line.Mid(static_cast<unsigned>(hash));
            CSimpleString text = hash < 0 ? line : line.Left(static_cast<unsigned>(hash));
            int sep = text.Find(m_chSeparator);
            if (sep < 0) {
                if (m_bKeepComments) writer.WriteLine(comment);
                continue;
            }
            CSimpleString keyText = text.Left(static_cast<unsigned>(sep));
            keyText.Trim();
            unsigned key = ParseNumber(keyText);
            CAutoLock lock(remaining);
            if (remaining.FindNode(key) != nullptr) {
                remaining.RemoveKey(key);
                writePair(key, keyText, comment);
            }
        }
    }
    for (auto it = remaining.GetIterator(); it.HasNext(); it.Advance()) writePair(it.GetKey(), nullptr, CSimpleString());
    CStorableFile::FinishTemp(file, writer);

    if (!CStorableFile::Replace(target, backup, "CStorableUINTHash")) return false;
    m_bModified = false;
    m_timeFile = CTime();
    if (target == m_strPath) CStorableFile::ReadStatus(target, m_statusFile);
    return true;
}

bool CStorableUINTHash::IsModified() const { return CStorableFile::IsChanged(m_strPath, m_statusFile); }

bool CStorableUINTHash::ReloadIfModified() {
    if (!IsModified()) return false;
    CSimpleString path = m_strPath;
    return Load(path);
}

}  // namespace KVL

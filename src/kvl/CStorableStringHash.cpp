// Loading and saving "key: value" files with quoted keys and kept comments.
#include "kvl/CStorableStringHash.h"

#include "kvl/CBufferedStreamWriter.h"
#include "kvl/CFileOutputStream.h"
#include "kvl/CFileInputStream.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"

namespace KVL {

namespace {
constexpr const char* kClass = "CStorableStringHash";

// The text before the first "#" of line, and the comment from it (empty without one).
void SplitComment(const CSimpleString& line, CSimpleString& text, CSimpleString& comment) {
    int hash = line.Find('#');
    if (hash < 0) {
        text = line;
        comment.Empty();
    } else {
        text = line.Left(static_cast<unsigned>(hash));
        comment = line.Mid(static_cast<unsigned>(hash));
    }
}
}  // namespace

CStorableStringHash::CStorableStringHash()
    : CHashMap(true), m_lstLines(true), m_timeFile(0), m_bLoaded(false), m_bModified(false), m_bKeepComments(true),
      m_chSeparator(':'), m_chQuoteOpen('"'), m_chQuoteClose('"') {}

CStorableStringHash::~CStorableStringHash() = default;

bool CStorableStringHash::ValidatePair(CSimpleString&, CSimpleString&) { return true; }

CSimpleString CStorableStringHash::WrittenKey(const CSimpleString& key) const {
    if (key.Find(m_chSeparator) < 0) return key;
    return CSimpleString() + m_chQuoteOpen + key + m_chQuoteClose;
}

bool CStorableStringHash::Load(const char* path) {
    m_strPath = path ? path : "";
    if (!OnBeforeLoad()) return false;
    CTextFile file;
    CFileStatus status = m_statusFile;
    if (!CStorableFile::OpenForLoad(file, m_strPath, status)) return false;
    if (!OnBeforeRead()) return false;

    // The new table is built aside and swapped in whole.
    CHashMap<CSimpleString, CSimpleString> table(false);
    CList<CSimpleString> lines(false);
    CFileInputStream in(&file);
    CSimpleString line, text, comment;
    while (in.ReadLine(line)) {
        line.Trim();
        SplitComment(line, text, comment);
        bool keep = true;
        CSimpleString key, value;
        bool pair = false;
        if (text.GetLength() >= 2 && text[0] == m_chQuoteOpen) {
            int close = text.Find(m_chQuoteClose, 1);
            if (close > 0) {
                CSimpleString rest = text.Mid(static_cast<unsigned>(close + 1));
                int sep = rest.Find(m_chSeparator);
                if (sep >= 0) {
                    key = text.Mid(1, static_cast<unsigned>(close - 1));
                    value = rest.Mid(static_cast<unsigned>(sep + 1));
                    pair = true;
                }
            }
        } else {
            int sep = text.Find(m_chSeparator);
            if (sep >= 0) {
                key = text.Left(static_cast<unsigned>(sep));
                value = text.Mid(static_cast<unsigned>(sep + 1));
                pair = true;
            }
        }
        if (pair) {
            key.Trim();
            value.Trim();
            // The first line of a key counts; later ones are dropped from the file too.
            if (table.FindNode(key) != nullptr) keep = false;
            else if (ValidatePair(key, value)) table.SetAt(key, value);
            else keep = false;
        }
        if (keep) lines.AddTail(line);
    }
    while (!lines.IsEmpty() && lines.GetTail().IsEmpty()) lines.RemoveAt(lines.GetCount() - 1);
    file.Close();

    {
        // Lines before map: the order Save takes them in.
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

bool CStorableStringHash::Save(const char* path, bool backup) {
    CSimpleString target = path ? CSimpleString(path) : m_strPath;
    CTextFile file;
    if (!CStorableFile::OpenTemp(file, target)) return false;
    CFileOutputStream out(&file);
    CBufferedStreamWriter writer(&out);

    CHashMap<CSimpleString, bool> remaining(false);
    {
        CAutoLock lock(this);
        for (CIterator it = GetIterator(); it.HasNext(); it.Advance()) remaining.SetAt(it.GetKey(), true);
    }
    auto writePair = [&](const CSimpleString& key, const CSimpleString& comment) {
        CSimpleString value;
        if (!Lookup(key, value)) {
            GetLogger().Warning("CStorableStringHash::Save: no value for key \"%s\" found at %s:%d, this is "
                                "normally impossible",
                                key.GetBuffer(), "KVL/CStorableStringHash", __LINE__);
            return;
        }
        CSimpleString out;
        if (m_bKeepComments && !comment.IsEmpty())
            out.Format("%s%c %s\t%s", WrittenKey(key).GetBuffer(), m_chSeparator, value.GetBuffer(), comment.GetBuffer());
        else
            out.Format("%s%c %s", WrittenKey(key).GetBuffer(), m_chSeparator, value.GetBuffer());
        writer.WriteLine(out);
    };
    {
        CAutoLock linesLock(m_lstLines);
        CSimpleString text, comment;
        for (CList<CSimpleString>::CIterator it(m_lstLines); it.HasNext(); it.Advance()) {
            SplitComment(it.Current(), text, comment);
            CSimpleString key;
            bool haveKey = false;
            if (text.GetLength() > 1 && text[0] == m_chQuoteOpen) {
                int close = text.Find(m_chQuoteClose, 1);
                if (close > 0) {
                    key = text.Mid(1, static_cast<unsigned>(close - 1));
                    haveKey = true;
                }
            } else {
                int sep = text.Find(m_chSeparator);
                if (sep >= 0) {
                    key = text.Left(static_cast<unsigned>(sep));
                    haveKey = true;
                }
            }
            if (haveKey) {
                key.Trim();  // as Load trimmed it, so the line finds its key again
                CAutoLock lock(remaining);
                if (remaining.FindNode(key) != nullptr) {
                    remaining.RemoveKey(key);
                    writePair(key, comment);
                }
            } else if (m_bKeepComments) {
                writer.WriteLine(comment);
            }
        }
    }
    for (auto it = remaining.GetIterator(); it.HasNext(); it.Advance()) writePair(it.GetKey(), CSimpleString());
    CStorableFile::FinishTemp(file, writer);

    if (!CStorableFile::Replace(target, backup, kClass)) return false;
    m_bModified = false;
    m_timeFile = CTime();
    if (target == m_strPath) CStorableFile::ReadStatus(target, m_statusFile);
    return true;
}

bool CStorableStringHash::IsModified() const { return CStorableFile::IsChanged(m_strPath, m_statusFile); }

bool CStorableStringHash::ReloadIfModified() {
    if (!IsModified()) return false;
    CSimpleString path = m_strPath;
    return Load(path);
}

}  // namespace KVL

// Reading and writing the lines of "key: value" files with quoted keys and kept comments.
#include "kvl/CStorableStringHash.h"

#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"

namespace KVL {

// The defaults give "key: value" lines with double-quoted keys and kept comments. A derived class
// may change these through the protected fields.
CStorableStringHash::CStorableStringHash()
    : CStorableContainer("CStorableStringHash"), m_bKeepComments(true), m_chSeparator(':'), m_chQuoteOpen('"'),
      m_chQuoteClose('"') {}

CStorableStringHash::~CStorableStringHash() = default;

bool CStorableStringHash::ValidatePair(CSimpleString&, CSimpleString&) { return true; }

void CStorableStringHash::OnRepeatedKey(const CSimpleString&, const CSimpleString&) {}

// With ':' as the separator, the key a:b is written as "a:b" in quotes so SplitPair reads it back
// whole, while ab stays bare. Only the separator causes quoting.
CSimpleString CStorableStringHash::WrittenKey(const CSimpleString& key) const {
    if (key.Find(m_chSeparator) < 0) return key;
    return CSimpleString() + m_chQuoteOpen + key + m_chQuoteClose;
}

// Worked example: for the text "a:b" : 1 the closing quote is at 4 and rest is " : 1" with the
// separator at 1. This gives the key a:b and the value " 1", trimmed to "1".
bool CStorableStringHash::SplitPair(const CSimpleString& text, CSimpleString& key, CSimpleString& value) const {
    bool pair = false;
    if (text.GetLength() >= 2 && text[0] == m_chQuoteOpen) {
        int close = text.Find(m_chQuoteClose, 1);
        // An opening quote with no closing quote, or no separator after it, gives no pair. The
        // unquoted split is not tried then.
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
    }
    return pair;
}

void CStorableStringHash::ReadLine(CSimpleString& line, CHashMap<CSimpleString, CSimpleString>& table,
                                   CList<CSimpleString>& lines) {
    // The trimmed line is what lines keeps. WriteEntries later finds its key again through the
    // same SplitComment and SplitPair.
    line.Trim();
    CSimpleString text, comment;
    CStorableFile::SplitComment(line, text, comment);
    bool keep = true;
    CSimpleString key, value;
    bool pair = SplitPair(text, key, value);
    if (pair) {
        // The first line of a key counts; later ones are dropped from the file too.
        if (table.FindNode(key) != nullptr) {
            // Only the first line that gives a key is kept, along with its value. A repeated key's
            // line is dropped from the next save.
            OnRepeatedKey(key, text);
            keep = false;
        }
        else if (ValidatePair(key, value)) table.SetAt(key, value);
        else keep = false;
    }
    // Lines without a pair are kept, such as blank or comment-only ones. A refused or repeated
    // pair's line is not.
    if (keep) lines.AddTail(line);
}

void CStorableStringHash::WriteEntries(CBufferedStreamWriter& writer) {
    // Each key is struck off when a remembered line writes it, so a key is written at most once.
    // The keys left over are the ones appended at the end.
    CHashMap<CSimpleString, bool> remaining(false);
    {
        CAutoLock lock(this);
        for (CIterator it = GetIterator(); it.HasNext(); it.Advance()) remaining.SetAt(it.GetKey(), true);
    }
    auto writePair = [&](const CSimpleString& key, const CSimpleString& comment) {
        CSimpleString value;
        // A key missing here is logged, and its line is left out of the file.
        if (!Lookup(key, value)) {
            GetLogger().Warning("CStorableStringHash::Save: no value for key \"%s\" found at %s:%d, this is "
                                "normally impossible",
                                key.GetBuffer(), "KVL/CStorableStringHash", __LINE__);
            return;
        }
        CSimpleString out;
        // A tab separates the value from the comment. Appended keys pass an empty comment and get
        // no tab.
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
            CStorableFile::SplitComment(it.Current(), text, comment);
            CSimpleString key, value;
            bool haveKey = SplitPair(text, key, value);
            if (haveKey) {
                CAutoLock lock(remaining);
                if (remaining.FindNode(key) != nullptr) {
                    remaining.RemoveKey(key);
                    writePair(key, comment);
                }
            } else if (m_bKeepComments) {
                // A line with no pair keeps only its comment, which is empty for a blank line. Any
                // text it had that was not a pair is lost. With m_bKeepComments cleared, such
                // lines vanish.
                writer.WriteLine(comment);
            }
        }
    }
    // Keys that no remembered line named, that is keys added since the load, go last in the map's
    // iteration order.
    for (auto it = remaining.GetIterator(); it.HasNext(); it.Advance()) writePair(it.GetKey(), CSimpleString());
}

}  // namespace KVL

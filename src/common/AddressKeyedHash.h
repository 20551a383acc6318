// A "key: value" file whose keys and values are mail addresses (aliases, masquerading):
// each is read as the one address it names (ReadAddressLine), as every program reads that
// address elsewhere, and what a save writes a load reads back the same.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>

#include "kvl/CStorableStringHash.h"

// Splits the text of a line of such a file (its comment cut off) into key and value, as
// its load reads them (see SplitPair below); false when it holds no pair. The web pages
// that change these files find a line's key here too.
bool ReadAddressKeyedLine(std::string_view text, KVL::CString& key, KVL::CString& value);

class CAddressKeyedHash : public KVL::CStorableStringHash {
public:
    CAddressKeyedHash() = default;
    ~CAddressKeyedHash() override;

protected:
    // The key is the text before the first separator outside quoted strings, read from the
    // start of the line: the quotes of "o'neil"@example.test are its local part's, and
    // quotes in the value never move the key's end. A key wholly in quotes is the text
    // inside them (it may hold the separator). Key and value (when not empty) are then read
    // as addresses: "<a@x>", "Name <a@x>", "a@x (c)" and "\"a\"@x" are a@x. One that names no
    // single address stays as written, for ValidatePair to skip.
    bool SplitPair(const KVL::CString& text, KVL::CString& key, KVL::CString& value) const override;
    // Skips a line whose key or value names no single address ("john doe"@x, "a@x, b@y"),
    // with a warning that names the file and the line.
    bool ValidatePair(KVL::CString& key, KVL::CString& value) override;
    // A key that an earlier line names too (read as the address it is, "<a@x>" as a@x):
    // the earlier line counts, as before, and a warning names the file and both lines.
    void OnRepeatedKey(const KVL::CString& key, const KVL::CString& text) override;
    bool OnBeforeRead() override;

private:
    std::unordered_map<std::string, int> m_keyLines;  // the line each key of a load came from
};

// A "key: value" file whose keys are mail addresses (aliases, masquerading): each key is
// read as the address it is, as every program reads that address elsewhere.
#pragma once
#include "kvl/CStorableStringHash.h"

class CAddressKeyedHash : public KVL::CStorableStringHash {
public:
    CAddressKeyedHash() = default;
    ~CAddressKeyedHash() override;

protected:
    // The key is the text before the first separator outside quoted strings, so that the
    // quotes of "o'neil"@example.test are its local part's (the key is o'neil@example.test);
    // a key wholly in quotes is still the text inside them. A key that holds quotes then
    // goes through NormalizeAddress.
    bool SplitPair(const KVL::CString& text, KVL::CString& key, KVL::CString& value) const override;
    // Skips a key that is no address ("john doe"@x keeps its quotes), with a warning that
    // names the file and the line.
    bool ValidatePair(KVL::CString& key, KVL::CString& value) override;
};

// The spam word database file and the tokenizer over arbitrary bytes: a database image
// either loads within its own size or is refused, and saving what loaded reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "spam/Tokenizer.h"
#include "spam/WordDB.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CWordDB db;
    std::string refusal;
    if (db.Parse(bytes, nullptr, refusal)) {
        std::string saved = db.Serialize();
        CWordDB again;
        if (!again.Parse(saved, nullptr, refusal) || again.GetCount() != db.GetCount() ||
            again.m_nSpams != db.m_nSpams || again.m_nHams != db.m_nHams)
            __builtin_trap();
        for (int i = 0; i < 3 && i < static_cast<int>(size); ++i) db.GetSpamProbability(bytes.substr(0, i + 5));
    }
    std::vector<std::string> words;
    TokenizeText(bytes, words);
    for (const std::string& w : words)
        if (w.size() < kMinWordLength || w.size() > kMaxWordLength) __builtin_trap();
    return 0;
}

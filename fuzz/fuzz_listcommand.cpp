// Any bytes as the body of a list command mail: the command line and its words come out of
// the body, and the name and address checks take whatever words they are given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/MailList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CListCommand command = ParseListCommand(data, size);
    if (command.m_strLine.GetLength() > size) std::abort();
    for (const auto& word : command.m_strWord) {
        if (word.GetLength() > command.m_strLine.GetLength()) std::abort();
        bool name = CMailList::IsValidListName(word);
        // A valid list name never leaves the list folder.
        if (name && (std::strchr(word, '/') != nullptr || std::strcmp(word, "..") == 0)) std::abort();
        bool address = IsValidMemberAddress(word);
        if (address && std::strpbrk(word, ",;<># \r\n") != nullptr) std::abort();
    }
    return 0;
}

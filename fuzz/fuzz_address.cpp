// Fuzz target: mail addresses as header values and command arguments bring them.
#include <cstddef>
#include <cstdint>

#include "common/Address.h"
#include "common/MailList.h"
#include "kvl/CSimpleString.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    KVL::CString text(reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
    KVL::CString bare;
    NormalizeAddress(text, bare);
    // The parts of an address never outgrow it.
    KVL::CString local = GetLocalPart(bare), domain = GetDomainPart(bare);
    if (local.GetLength() > bare.GetLength() || domain.GetLength() > bare.GetLength()) __builtin_trap();
    (void)IsValidAddress(bare);
    (void)IsValidAddress(text);
    (void)IsValidMemberAddress(text);
    KVL::CString moved;
    ChangeAddressDomain(bare, "example.test", moved);
    ChangeAddressDomain(text, bare, moved);
    return 0;
}

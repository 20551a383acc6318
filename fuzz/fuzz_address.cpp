// Fuzz target: mail addresses as header values and command arguments bring them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/Address.h"
#include "common/AddressLine.h"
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
    // A reader of what a writer wrote finds the same text, whether it is an address or not.
    KVL::CString again;
    NormalizeAddress(bare, again);
    if (again != bare) __builtin_trap();
    // Nothing quoted passes the syntax check: a local part that needs its quotes is no address.
    if (IsValidAddress(bare) && bare.Find('"') >= 0) __builtin_trap();
    // One sender is an address, and the one every other reader of the field finds; so is
    // the one address a line names, which may be a bare local name.
    std::string_view view(text.GetBuffer(), text.GetLength());
    KVL::CString sender, line;
    bool oneSender = ReadSenderAddress(view, sender) == SenderForm::one;
    if (oneSender && (!IsValidAddress(sender) || sender != bare)) __builtin_trap();
    bool oneLine = ReadAddressLine(view, line);
    if (oneLine && line != bare) __builtin_trap();
    // Both read the same structure: they differ only where a sender must be a mailbox and a
    // line holds no CR or LF.
    if (oneLine && IsSingleMailbox(line) && !oneSender) __builtin_trap();
    if (oneSender && view.find_first_of("\r\n") == std::string_view::npos && !oneLine) __builtin_trap();
    (void)IsValidAddress(text);
    (void)IsValidMemberAddress(text);
    KVL::CString moved;
    ChangeAddressDomain(bare, "example.test", moved);
    ChangeAddressDomain(text, bare, moved);
    return 0;
}

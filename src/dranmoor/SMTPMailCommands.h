// The commands of a mail transaction: MAIL FROM, RCPT TO, VRFY and DATA.
#pragma once
#include <cstdint>

#include "common/Message.h"
#include "dranmoor/SMTPCommand.h"
#include "dranmoor/SMTPCommandLine.h"


class CSMTPCommand_Mail : public CSMTPCommand {
public:
    CSMTPCommand_Mail(CSMTPSession& session, const CMailArguments& args, int errorDelay)
        : CSMTPCommand(session), m_strAddress(args.strAddress), m_strAuth(args.strAuth), m_strRefusal(args.strRefusal),
          m_nSize(args.nSize), m_nErrorDelay(errorDelay) {}
    void Execute() override;

private:
    // The sender policy after the syntax checks; false when the sender was refused (the
    // reply is sent).
    bool CheckSender();
    bool CheckLocalSender();
    bool CheckSpf();
    // The DNS and domain lists: true when they decided (listed with quarantine or score:
    // the later list checks are skipped); *pRefused when they refused.
    bool CheckLists(bool* pRefused);
    bool CheckDomainLists(bool* pRefused);
    bool CheckSenderDomain();
    // Refusal after the error delay, one permanent error, and the "*SPAM*" warning.
    void Refuse(const char* reply, const char* warning);
    void Accept();

    KVL::CString m_strAddress;
    KVL::CString m_strAuth;
    KVL::CString m_strRefusal;  // the reply to arguments that could not be read, or empty
    int m_nSize;
    int m_nErrorDelay;
};

class CSMTPCommand_Recipient : public CSMTPCommand {
public:
    CSMTPCommand_Recipient(CSMTPSession& session, const CPathArguments& args)
        : CSMTPCommand(session), m_strAddress(args.strAddress), m_strRefusal(args.strRefusal) {}
    void Execute() override;

private:
    void AcceptLocal();
    // An SRS return address of this system; any other local address goes to AcceptLocal.
    void AcceptSrs();
    void AcceptForwarding();
    void Add(const KVL::CString& recipient);
    // The 550 of an unknown recipient; it counts towards the bad-recipient limit.
    void RefuseUnknown();

    KVL::CString m_strAddress;
    KVL::CString m_strRefusal;  // the reply to arguments that could not be read, or empty
};

class CSMTPCommand_Verify : public CSMTPCommand {
public:
    CSMTPCommand_Verify(CSMTPSession& session, const KVL::CString& address)
        : CSMTPCommand(session), m_strAddress(address) {}
    void Execute() override;

private:
    KVL::CString m_strAddress;
};

// Whether a command's address text names nothing at all: empty, blanks, "<>".
bool NamesNoAddress(const KVL::CString& text);
// The address argument of MAIL, RCPT or VRFY in its plain form (empty when it names no
// single address); false after the 452 reply when memory ran out (counted as a permanent
// error with hardError, else a temporary one).
bool NormalizeCommandAddress(CSMTPSession& s, const KVL::CString& given, KVL::CString& address, bool hardError);
// Replies the refusal of arguments that could not be read (one permanent error); false
// when there is none.
bool RefuseArguments(CSMTPSession& s, const KVL::CString& refusal);

// Shared by RCPT and VRFY.
// The recipient in its plain form and of valid syntax (a quoted local part that needs its
// quotes keeps them, and so is refused); false after the refusal: 501 when there is none
// at all (nothing given, "<>"), else 553.
bool TakeRecipientAddress(CSMTPSession& s, const KVL::CString& given, KVL::CString& address, bool hardError);
// An alias target or resolution that delivers nowhere: empty, or "@bounce".
bool LeadsNowhere(const KVL::CString& target);
// Relaying is for relay clients, authenticated clients and local senders (AcceptDomainAuth).
bool HasRelayRights(const CSMTPSession& s);
void RefuseRelaying(CSMTPSession& s, const KVL::CString& address);
// Refuses an address whose domain has no mail hosts; false (nothing sent) when it has.
bool RefuseUnresolvedDomain(CSMTPSession& s, const KVL::CString& address, bool verify);
// The configured reply for a forwarded recipient; the pattern's first "%s" is the
// recipient, and the pattern is never used as a format.
KVL::CString FormatNonLocalReply(const KVL::CString& pattern, const KVL::CString& recipient);

class CSMTPCommand_Data : public CSMTPCommand {
public:
    using CSMTPCommand::CSMTPCommand;
    void Execute() override;

    // The Received header of one copy, written at now, for recipient (may be empty).
    KVL::CString FormatReceived(const KVL::CTime& now, const KVL::CString& recipient);

private:
    // Everything from the 354 reply to the reply to the final dot.
    void ReceiveAndStore(int recipients);
    // The checks of the received mail; false when it was refused (the reply is sent).
    bool CheckContent(CMail& mail);
    bool CheckRecipientLimits(std::uint64_t size);
    bool CheckAllHops(CMail& mail, KVL::CString& hop, KVL::CString& list);
    // The rewriting before the copies are written.
    void PrepareMail(CMail& mail);
    // Writes one copy per recipient: 0, or the error when the mail could not be stored (no
    // copy stays); EFBIG when a copy's header block would be larger than readers take.
    int StoreCopies(CMail& mail, std::uint64_t size);
    void Refuse(const char* reply, bool permanent);
    // The 552 for a header block over the limit, and its log line.
    void RefuseHeaderBlock();
};

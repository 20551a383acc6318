// The mail facts and the list files the rules read.
#include <unistd.h>

#include "common/Encoding.h"
#include "common/Message.h"
#include "kvl/CFile.h"
#include "kvl/CStorableStringList.h"
#include "spam/SpamRules.h"

namespace {

// Copies by length, so the text is not cut at a NUL byte.
std::string Text(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

// The bare name is tried only when such a file exists; when it does not, or fails to load, the
// path CombinePath builds from name and configFolder is tried, and when neither loads out stays
// empty.
void LoadList(const char* name, const std::string& configFolder, std::vector<std::string>& out) {
    out.clear();
    KVL::CStorableStringList list;
    bool loaded = ::access(name, F_OK) == 0 && list.Load(name);
    if (!loaded && !configFolder.empty()) loaded = list.Load(KVL::CFile::CombinePath(name, configFolder.c_str()));
    if (!loaded) return;
    for (KVL::CStringList::CIterator it(list); it.HasNext();) out.push_back(Text(it.Next()));
}

}  // namespace

CMailFacts CMailFacts::FromMail(const CMail& mail) {
    CMailFacts facts;
    // Only the display name is decoded; the other fields are copied as the mail stores them.
    facts.displayName = Text(DecodeHeaderText(mail.m_strFromName));
    facts.senderAddress = Text(mail.m_strFromAddress);
    // An empty Return-Path falls back to the envelope sender.
    facts.returnPath = Text(mail.m_strReturnPath.IsEmpty() ? mail.m_strEnvelopeFrom : mail.m_strReturnPath);
    facts.subject = Text(mail.m_strSubject);
    facts.messageId = Text(mail.m_strMessageID);
    facts.contentType = Text(mail.m_strContentType);
    facts.contentTransferEncoding = Text(mail.m_strContentTransferEncoding);
    facts.bodyLength = ByteCount(mail.m_body);
    for (CHeaderLines::CIterator it(mail.m_lstReceived); it.HasNext();) facts.received.push_back(Text(it.Next()));
    return facts;
}

void CSpamLists::Load(const std::string& configFolder) {
    // Each file name fills the list beside it.
    const std::pair<const char*, std::vector<std::string>*> files[] = {
        {"kl_rbls1", &rbls1}, {"kl_rbls2", &rbls2}, {"kl_rbls3", &rbls3}, {"kl_rbls_regional", &rblsRegional},
        {"kl_rhs1", &rhs1},   {"kl_rhs2", &rhs2},   {"kl_rhs3", &rhs3},   {"kl_rhs_regional", &rhsRegional},
        {"kl_whitelist", &whitelist}, {"kl_greylist", &greylist}, {"kl_blacklist", &blacklist},
    };
    for (const auto& [name, list] : files) LoadList(name, configFolder, *list);
}

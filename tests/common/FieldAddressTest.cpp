// The address a field names, read alike by every reader of a mail: the one reader, the
// normaliser, From, the envelope sender with the Return-Path written from it, and the
// envelope recipients. A comment or display name never gives the address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MailFolder.h"
#include "MailTestSupport.h"
#include "common/Address.h"
#include "common/Message.h"
#include "common/WrittenAddress.h"

namespace {

std::vector<std::string> Recipients(const CMail& mail) {
    std::vector<std::string> out;
    for (int i = 0; i < mail.m_lstRecipients.GetCount(); ++i) out.emplace_back(mail.m_lstRecipients.GetAt(i).GetBuffer());
    return out;
}

TEST(FieldAddress, ACommentOrNameNeverGivesTheAddress) {
    struct {
        const char* value;
        const char* address;                  // the one it names; "" for several or none
        std::vector<std::string> recipients;  // as an envelope recipient field
    } cases[] = {
        {"x@r.test (<y@z.test>)", "x@r.test", {"x@r.test"}},
        {"\"P\" <x@r.test> (was <y@z.test>)", "x@r.test", {"x@r.test"}},
        {"x@r.test (old, <y@z.test>; <w@z.test>)", "x@r.test", {"x@r.test"}},
        {"P (<y@z.test>) <x@r.test>", "x@r.test", {"x@r.test"}},
        {"x@r.test (a \\) <y@z.test>)", "", {}},
        {"(<y@z.test>) x@r.test", "", {}},
        {"x@r.test (a \" <y@z.test>)", "", {}},
        {"(<y@z.test>)", "", {}},
        {"<c@z.test>, <d@w.test>", "", {"c@z.test", "d@w.test"}},
        {"a@x.test <b@y.test>", "", {}},
        {"a@x.test (c\\), b@y.test (d)", "", {}},
        {"team: a@x.test, b@y.test;", "", {}},
        {"undisclosed-recipients:;", "", {}},
        // A quoted display name is text: the address is the one in the brackets.
        {"\"y@z.test\" <x@r.test>", "x@r.test", {"x@r.test"}},
        {"\"<y@z.test>, w@z.test\" <x@r.test>", "x@r.test", {"x@r.test"}},
    };
    for (const auto& c : cases) {
        KVL::CString read;
        WrittenAddress form = ReadWrittenAddress(c.value, AddressSource::fieldValue, read);
        EXPECT_EQ(form == WrittenAddress::one, *c.address != 0) << c.value;
        EXPECT_STREQ(read, c.address) << c.value;
        if (*c.address != 0) {
            KVL::CString normalized;
            NormalizeAddress(c.value, normalized);
            EXPECT_STREQ(normalized, c.address) << c.value;
        }

        CMail mail;
        std::string head = "X-Envelope-From: " + std::string(c.value) + "\nX-Envelope-To: " + c.value +
                           "\nFrom: " + c.value + "\n\nbody\n";
        ASSERT_TRUE(ReadText(mail, Crlf(head))) << c.value;
        KVL::CString from;
        NormalizeAddress(mail.m_strFromAddress, from);
        EXPECT_STREQ(from, c.address) << c.value;
        KVL::CString sender;
        mail.GetAnswerAddress(sender);
        EXPECT_STREQ(sender, c.address) << c.value;
        EXPECT_EQ(Recipients(mail), c.recipients) << c.value;
        // A mailbox's Return-Path names the one address, or the null sender: never the
        // first or last of several.
        std::string returnPath = "Return-Path: <" + std::string(c.address) + ">\r\n";
        EXPECT_EQ(Headers(mail, CMessage::modeReturnPath).substr(0, returnPath.size()), returnPath) << c.value;
        // The envelope keeps the field as read where it names no single address.
        std::string envelope = Headers(mail, CMessage::modeEnvelope);
        if (*c.address == 0 && !c.recipients.empty()) {
            EXPECT_NE(envelope.find("X-Envelope-From: " + std::string(c.value) + "\r\n"), std::string::npos) << c.value;
            EXPECT_NE(envelope.find("From: " + std::string(c.value) + "\r\n"), std::string::npos) << c.value;
        }
    }
}

// A queue file without X-Envelope-To goes to the one address its Delivered-To names, after
// the words that say who delivered it; an address in a comment or name never gets it.
TEST(FieldAddress, DeliveredToNamesOneAddressOrNone) {
    struct {
        const char* value;
        std::vector<std::string> recipients;
    } cases[] = {
        {"alice@example.test (was <bob@example.test>)", {"alice@example.test"}},
        {"alice@example.test (<bob@example.test>)", {"alice@example.test"}},
        {"(<bob@example.test>)", {}},
        {"alice@example.test (a \\) <bob@example.test>)", {}},
        {"(<bob@example.test>) alice@example.test", {}},
        {"alice@example.test (a \" <bob@example.test>)", {}},
        {"alice@example.test <bob@example.test>", {}},
        {"\"bob@example.test\" <alice@example.test>", {"alice@example.test"}},
        {"mailing list news@Example.TEST", {"news@example.test"}},
        {"mailing list <news@example.test> (bob@example.test)", {"news@example.test"}},
        {"word \"john doe\"@example.test", {"\"john doe\"@example.test"}},
        {"alice@sub.example.test]", {}},
        {"a+1@[127.0.0.1]pat", {}},
    };
    for (const auto& c : cases) {
        CMail mail;
        ASSERT_TRUE(ReadText(mail, Crlf("Delivered-To: " + std::string(c.value) + "\nFrom: x@y.test\n\nbody\n")))
            << c.value;
        EXPECT_EQ(Recipients(mail), c.recipients) << c.value;
    }
}

// What follows an address word makes it no address: a stray bracket, text after a literal.
TEST(FieldAddress, TextAfterTheWordMakesNoAddress) {
    const char* notOne[] = {"a@sub.av.test]", "a+1@[127.0.0.1]pat", "<a@sub.av.test]>", "a@x.test]]",
                            "a@[127.0.0.1]]", "a@x[127.0.0.1]", "a]@x.test", "[a]@x.test", "a@[127.0.0.1"};
    for (const char* text : notOne) {
        KVL::CString read("junk");
        EXPECT_EQ(ReadWrittenAddress(text, AddressSource::fieldValue, read), WrittenAddress::notOne) << text;
        EXPECT_STREQ(read, "") << text;
        NormalizeAddress(text, read);
        EXPECT_STREQ(read, "") << text;
    }
    KVL::CString read;
    EXPECT_EQ(ReadWrittenAddress("<a+1@[127.0.0.1]>", AddressSource::fieldValue, read), WrittenAddress::one);
    EXPECT_STREQ(read, "a+1@[127.0.0.1]");
    EXPECT_EQ(ReadWrittenAddress("a@[IPv6:::1] (x)", AddressSource::line, read), WrittenAddress::one);
    EXPECT_STREQ(read, "a@[ipv6:::1]");
}

// A Message-ID's key (duplicate checks of lists and the spam filter) is its text in the
// brackets outside comments, taken as written: a comment inside them keeps two ids apart,
// and a key written back in brackets reads as the same key.
TEST(FieldAddress, AMessageIdKeyIsTheIdAsWritten) {
    struct {
        const char* value;
        const char* key;
    } cases[] = {
        {"<a(1)@x.test>", "a(1)@x.test"},
        {"<a(2)@x.test>", "a(2)@x.test"},
        {"<1234.ABC@Mail.Example.ORG> (sent by x)", "1234.ABC@mail.example.org"},
        {"(<other@y.test>) <id@x.test>", "id@x.test"},
        {"<id@x.test (note)>", "id@x.test"},
        {"<\"a b\"@x.test>", "\"a b\"@x.test"},
    };
    for (const auto& c : cases) {
        for (const std::string& value : {std::string(c.value), "<" + std::string(c.key) + ">"}) {
            CMail mail;
            ASSERT_TRUE(ReadText(mail, Crlf("Message-ID: " + value + "\nFrom: x@y.test\n\nbody\n"))) << value;
            EXPECT_STREQ(mail.m_strMessageID, c.key) << value;
        }
    }
}

// A From naming several or none is no sender's address: the envelope sender does not fill
// it in, and it is written as read.
TEST(FieldAddress, AFromNamingSeveralStaysNone) {
    CMail mail;
    ASSERT_TRUE(ReadText(mail, Crlf("From: <c@z.test>, <d@w.test>\nReturn-Path: <s@x.test>\n\nbody\n")));
    EXPECT_STREQ(mail.m_strFromAddress, "");
    EXPECT_STREQ(mail.m_strEnvelopeFrom, "s@x.test");
    EXPECT_NE(Headers(mail, 0).find("From: <c@z.test>, <d@w.test>\r\n"), std::string::npos);
}

}  // namespace

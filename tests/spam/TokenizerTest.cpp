// The tokenizer both spam programs share: word bounds, stripping, the body limit, Base64
// bodies and the Subject.
#include <gtest/gtest.h>

#include "SpamTestMail.h"
#include "spam/Tokenizer.h"

namespace {

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    TokenizeText(text, words);
    return words;
}

std::vector<std::string> MailWords(const std::string& mailText) {
    CMail mail;
    ReadTestMail(mail, mailText);
    std::vector<std::string> words;
    TokenizeMail(mail, words);
    return words;
}

using W = std::vector<std::string>;

}  // namespace

TEST(Tokenizer, CutsAndStripsWords) {
    struct Case {
        const char* text;
        W words;
    } cases[] = {
        {"hello, world!", {"hello", "world"}},
        {"hi", {}},
        {"<html>", {}},                                   // cut at the brackets: too short
        {"abcdefghijklmnop", {}},                         // 16 bytes
        {"abcdefghijklmno", {"abcdefghijklmno"}},         // 15 bytes
        {"e-mail half-price", {"e-mail", "half-price"}},  // inner punctuation stays
        {"...money!!", {"money"}},
        {"''abc''", {}},                                   // too short once stripped
        {"http://www.example.com/offer", {"www.example.com", "offer"}},
        {"money money\tmoney", {"money", "money", "money"}},
        {"a#price:tag>value", {"price", "value"}},
        {"caf\xe9s \x93quoted\x94", {"caf\xe9s", "quoted"}},  // Windows-1252 letters count, quotes do not
    };
    for (const Case& c : cases) EXPECT_EQ(Words(c.text), c.words) << c.text;
}

TEST(Tokenizer, MailBodyAndSubject) {
    EXPECT_EQ(MailWords("Subject: Cheap WATCHES\n\n"), (W{"cheap", "watches"}));
    EXPECT_EQ(MailWords("Subject: Hi\n\nHello, World!\n"), (W{"hello", "world"}));

    // Only the first 4096 bytes of the body count: a word across the limit is cut there.
    std::string body(4090, ' ');
    body += "abcdefghij";
    EXPECT_EQ(MailWords("Subject: x\n\n" + body + " later\n"), (W{"abcdef"}));

    // Base64 is decoded (the text "offer prices\n").
    EXPECT_EQ(MailWords("Subject: x\nContent-Transfer-Encoding: BASE64\n\nb2ZmZXIgcHJpY2VzCg==\n"),
              (W{"offer", "prices"}));
}

TEST(Tokenizer, NulByteEndsTheBody) {
    CMail mail;
    ReadTestMail(mail, "Subject: title words\n\n");
    const char body[] = "first words\0hidden secret";
    AssignBytes(mail.m_body, body, sizeof body - 1);
    std::vector<std::string> words;
    TokenizeMail(mail, words);
    EXPECT_EQ(words, (W{"first", "words", "title", "words"}));
}

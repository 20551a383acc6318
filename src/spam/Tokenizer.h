// The tokenizer that the spam filter and the learner share: the first 4096 bytes of a
// mail's body (Base64 decoded where the mail says so) and its Subject, cut into words.
#pragma once
#include <string>
#include <string_view>
#include <vector>

class CMail;

// Longest stretch of a body that is looked at.
inline constexpr std::size_t kTokenizedBodyBytes = 4096;
// Words of fewer or more bytes are dropped.
inline constexpr std::size_t kMinWordLength = 5;
inline constexpr std::size_t kMaxWordLength = 15;

// Appends the mail's words, in text order and with repeats, to words.
void TokenizeMail(const CMail& mail, std::vector<std::string>& words);
// Appends the words of a text that is already cut and lower-cased to words.
void TokenizeText(std::string_view text, std::vector<std::string>& words);
// Letters and digits: ASCII ones, and the letters of Windows-1252 from 0x80 up.
bool IsWordCharacter(unsigned char c);

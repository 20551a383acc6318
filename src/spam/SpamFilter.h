// The word filter stage of the spam filter: the Bayesian combination of the spam
// probabilities of a mail's words, used only when the database is trained well enough.
#pragma once
#include <string>
#include <vector>

class CWordDB;
class CSpamScore;

inline constexpr int kMinTrainedSpams = 200;
inline constexpr int kMinTrainedHams = 50;
inline constexpr float kMinHamSpamRatio = 0.1f;
// The most the word filter can add: x = 0.5 + Pb / 2 is capped here.
inline constexpr double kMaxWordFilterWeight = 0.95;

bool IsSufficientlyTrained(const CWordDB& db);
// Pb = prod(p) / (prod(p) + prod(1 - p)), computed from sums of logarithms so that long
// mails cannot underflow both products to 0.
double CombineWordProbabilities(const CWordDB& db, const std::vector<std::string>& words);
// Applies the word filter (or notes that it was not run) to score.
void RunBayesStage(const CWordDB& db, const std::vector<std::string>& words, CSpamScore& score);

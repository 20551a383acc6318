// The word filter stage.
#include "spam/SpamFilter.h"

#include <cmath>

#include "spam/SpamScore.h"
#include "spam/WordDB.h"

// With 200 spams and 50 hams the ratio 50/200 = 0.25 exceeds 0.1, so the database counts as
// trained; the spam count is at least 200 before the division, so it is never zero there.
bool IsSufficientlyTrained(const CWordDB& db) {
    return db.m_nSpams >= kMinTrainedSpams && db.m_nHams >= kMinTrainedHams &&
           static_cast<float>(db.m_nHams) / static_cast<float>(db.m_nSpams) > kMinHamSpamRatio;
}

double CombineWordProbabilities(const CWordDB& db, const std::vector<std::string>& words) {
    // Word probabilities lie in [0.01, 0.99], so every logarithm is finite.
    double logSpam = 0.0, logHam = 0.0;
    // A word that occurs several times in words counts once for each occurrence; no words give
    // sums of 0 and so 1 / (1 + 1) = 0.5.
    for (const std::string& word : words) {
        double p = db.GetSpamProbability(word);
        logSpam += std::log(p);
        logHam += std::log1p(-p);
    }
    // Sb / (Sb + Hb) = 1 / (1 + Hb / Sb); exp may overflow to infinity, giving 0.
    return 1.0 / (1.0 + std::exp(logHam - logSpam));
}

void RunBayesStage(const CWordDB& db, const std::vector<std::string>& words, CSpamScore& score) {
    // An untrained database leaves the score's value untouched; only the reason and the printed
    // lines are added.
    if (!IsSufficientlyTrained(db)) {
        score.m_reasons.push_back("Bayes-Wortfilter uebergangen, da unzureichend trainiert.");
        score.Print(FormatText("\tbayes word-filter was NOT run, is insufficiently trained.\n"
                               "\t\t* train with at least %d spam- and %d ham-mails\n"
                               "\t\t* keep the ratio between ham- and spam-mails above %f\n",
                               kMinTrainedSpams, kMinTrainedHams, static_cast<double>(kMinHamSpamRatio)));
        return;
    }
    double pb = CombineWordProbabilities(db, words);
    // Pb 0.8 gives x = 0.9, while Pb 0.95 gives 0.975, which is capped to 0.95.
    double x = std::min(0.5 + pb / 2, kMaxWordFilterWeight);
    score.Apply(x, FormatText("Spam-Wahrscheinlichkeit laut Bayes-Wortfilter ist %f", pb),
                FormatText("\tbayes word-filter spam probability: %f\n", pb));
}

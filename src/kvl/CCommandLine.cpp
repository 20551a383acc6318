// Reading a command line against the words, options and rules a program takes.
#include "kvl/CCommandLine.h"

#include <cstring>
#include <strings.h>

namespace KVL {

namespace {

// Wraps the text in double quotes with no escaping.
std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

bool IsHelpWord(const char* word) { return std::strcmp(word, "-?") == 0 || std::strcmp(word, "/?") == 0; }

// Compares without letter case, as FindOption does.
bool Contains(const std::vector<const char*>& names, const char* word) {
    for (const char* name : names)
        if (strcasecmp(name, word) == 0) return true;
    return false;
}

}  // namespace

// The index of the first option in the table whose name matches without letter case, or -1.
int CCommandLine::FindOption(const char* word) const {
    for (std::size_t i = 0; i < m_pSpec->options.size(); ++i)
        if (strcasecmp(m_pSpec->options[i].name, word) == 0) return static_cast<int>(i);
    return -1;
}

bool CCommandLine::IsOptionWord(const char* word) const {
    return FindOption(word) >= 0 || (m_pSpec->help && IsHelpWord(word));
}

// True when any place or option is secret; Read then never echoes a stray word.
bool CCommandLine::TakesSecret() const {
    for (const CPlaceSpec& place : m_pSpec->places)
        if (place.secret) return true;
    for (const COptionSpec& option : m_pSpec->options)
        if (option.secret) return true;
    return false;
}

// Always returns false, so callers write return Fail(...); a null word leaves the fault word
// empty.
bool CCommandLine::Fail(EFault fault, std::string text, const char* word) {
    m_fault = fault;
    m_strError = std::move(text);
    m_strFaultWord = word ? word : "";
    return false;
}

// Every field is reset, so one object can read several command lines; m_given gets one entry per
// option of the table.
bool CCommandLine::Read(int argc, char* const* argv, const CCommandLineSpec& spec) {
    m_pSpec = &spec;
    m_argc = argc;
    m_argv = argv;
    m_given.assign(spec.options.size(), CGiven());
    m_bHelp = false;
    m_fault = EFault::none;
    m_strError.clear();
    m_strFaultWord.clear();
    if (!ReadPlaces()) return false;
    // Options start after argv[0] and the place words: with two places, at begins at 3.
    for (int at = 1 + static_cast<int>(spec.places.size()); at < argc;) {
        const char* word = argv[at];
        // Options are looked up before help words, so an option named "-?" wins.
        int option = FindOption(word);
        if (option >= 0) {
            if (!ReadOption(option, at)) return false;
            continue;
        }
        if (spec.help && IsHelpWord(word)) {
            m_bHelp = true;
            ++at;
            continue;
        }
        if (*word == '-') return Fail(EFault::unknownOption, Quoted(word) + " is no option of " + spec.program, word);
        // Such a word may be a piece of a secret with a blank left unquoted: only its place is said.
        std::string which = "word " + std::to_string(at) + " of the command line";
        if (TakesSecret()) return Fail(EFault::strayWord, which + " belongs to no option (a value with blanks needs quotes)");
        return Fail(EFault::strayWord,
                    which + ", " + Quoted(word) + ", belongs to no option (a value with blanks needs quotes)", word);
    }
    return CheckRules();
}

bool CCommandLine::ReadPlaces() {
    // A place word is only checked, not stored: Value never returns it. An option allowed in that
    // place is recorded as given without a value (-1) so that Has sees it.
    for (std::size_t n = 0; n < m_pSpec->places.size(); ++n) {
        int at = 1 + static_cast<int>(n);
        if (at >= m_argc) return Fail(EFault::missingWord, "not enough parameters");
        const CPlaceSpec& place = m_pSpec->places[n];
        const char* word = m_argv[at];
        if (Contains(place.options, word)) {
            CGiven& given = m_given[static_cast<std::size_t>(FindOption(word))];
            given.count++;
            given.values.push_back(-1);
            continue;
        }
        // "-k" where the password belongs: the password was left out.
        if (IsOptionWord(word))
            return Fail(EFault::optionInPlace,
                        std::string(place.name) + " is missing (" + Quoted(word) + " is an option of " +
                            m_pSpec->program + ")",
                        word);
    }
    return true;
}

bool CCommandLine::ReadOption(int option, int& at) {
    const COptionSpec& spec = m_pSpec->options[static_cast<std::size_t>(option)];
    const char* program = m_pSpec->program;
    // An option allowed only in place of a word is refused anywhere after the places.
    for (const CPlaceSpec& place : m_pSpec->places)
        if (Contains(place.options, spec.name))
            return Fail(EFault::misplaced, std::string(spec.name) + " stands only in place of " + place.name,
                        spec.name);
    int value = -1;
    const char* next = at + 1 < m_argc ? m_argv[at + 1] : nullptr;
    bool nextIsOption = next != nullptr && IsOptionWord(next);
    switch (spec.value) {
    case EOptionValue::none: break;
    case EOptionValue::required:
    case EOptionValue::unlessLast:
        if (next == nullptr) {
            // unlessLast as the last word is taken as given without a value.
            if (spec.value == EOptionValue::unlessLast) break;
            return Fail(EFault::missingValue, std::string(spec.name) + " needs a value after it", spec.name);
        }
        if (nextIsOption)
            return Fail(EFault::optionAsValue,
                        std::string(spec.name) + " needs a value after it, not the option " + Quoted(next) +
                            " (a value is never one of " + program + "'s options)",
                        next);
        value = at + 1;
        break;
    case EOptionValue::optional:
        // For example "-expire 7" takes 7, while "-expire -k" takes no value and -k is read next.
        if (next != nullptr && !nextIsOption) value = at + 1;
        break;
    }
    CGiven& given = m_given[static_cast<std::size_t>(option)];
    if (given.count > 0) {
        // The same value again changes nothing; another one would be dropped unseen.
        int first = given.values.front();
        // For example "-p 110 -p 110" is accepted, "-p 110 -p 995" is refused, and two uses
        // without a value (-1 and -1) count as the same.
        bool same = first == value || (first >= 0 && value >= 0 && std::strcmp(m_argv[first], m_argv[value]) == 0);
        if (!same) {
            std::string text = std::string(spec.name) + " is given more than once, with different values";
            // A secret's values never appear in the text.
            if (!spec.secret)
                text += " (" + (first >= 0 ? Quoted(m_argv[first]) : std::string("none")) + " and " +
                        (value >= 0 ? Quoted(m_argv[value]) : std::string("none")) + ")";
            return Fail(EFault::givenTwice, text, spec.name);
        }
    }
    given.count++;
    // Each use is kept, so ValueIndices also returns repeated equal values.
    given.values.push_back(value);
    // Skips the value word as well when there is one.
    at += value >= 0 ? 2 : 1;
    return true;
}

bool CCommandLine::CheckRules() {
    // Runs after all words are read; only rules whose option was given apply, and the first broken
    // rule decides.
    for (const COptionRule& rule : m_pSpec->rules) {
        if (!Has(rule.option)) continue;
        if (rule.kind == COptionRule::onlyWith) {
            bool found = false;
            std::string names;
            for (std::size_t i = 0; i < rule.others.size(); ++i) {
                found = found || Has(rule.others[i]);
                // For example others "-a", "-b", "-c" give "-a, -b or -c".
                names += (i == 0 ? "" : i + 1 == rule.others.size() ? " or " : ", ") + std::string(rule.others[i]);
            }
            if (!found)
                return Fail(EFault::notTogether, std::string(rule.option) + " applies only with " + names,
                            rule.option);
            continue;
        }
        // notWith fails on the first of the others that was given.
        for (const char* other : rule.others) {
            if (!Has(other)) continue;
            if (rule.reason != nullptr)
                return Fail(EFault::notTogether,
                            std::string(rule.option) + " and " + other + " together: " + rule.reason, other);
            return Fail(EFault::notTogether, std::string(other) + " does not apply with " + rule.option, other);
        }
    }
    return true;
}

bool CCommandLine::Has(const char* name) const {
    if (m_pSpec == nullptr) return false;
    int option = FindOption(name);
    // Before Read it is false; a help word is true only when the spec takes help and one was
    // given.
    if (option < 0) return m_pSpec->help && IsHelpWord(name) && m_bHelp;
    return m_given[static_cast<std::size_t>(option)].count > 0;
}

const char* CCommandLine::Value(const char* name) const {
    std::vector<int> values = ValueIndices(name);
    // Reads m_argv at call time, so a value changed in argv since Read shows changed.
    return values.empty() ? nullptr : m_argv[values.front()];
}

std::vector<int> CCommandLine::ValueIndices(const char* name) const {
    std::vector<int> values;
    if (m_pSpec == nullptr) return values;
    int option = FindOption(name);
    if (option < 0) return values;
    for (int value : m_given[static_cast<std::size_t>(option)].values)
        if (value >= 0) values.push_back(value);
    return values;
}

// There is no escape character; quotes may join parts of one word, so ab"c d" gives "abc d", ""
// gives an empty word, and an unclosed quote runs to the end. Only blanks and tabs separate words.
std::vector<std::string> SplitCommandLine(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (char c : command) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

}  // namespace KVL

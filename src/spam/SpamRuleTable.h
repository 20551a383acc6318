// The weighted rules of the spam filter: key in kl.cfg, default weight, the German reason
// for the spam report and the English line printed when the rule fires.
#pragma once

// One rule: a fired rule's weight goes to the score, and its reason and line are format texts that
// may take arguments.
struct CSpamRule {
    // Name of the setting in kl.cfg for this rule's weight.
    const char* key;
    // Default weight; kContentTypeTextPlain's 0.45 is the only one below 0.5, and 0.9 is the
    // highest, under the word filter's cap of 0.95.
    double weight;
    // German text listed among the criteria in the spam report.
    const char* reason;
    // English line printed for the rule, tab-indented and ended by a newline.
    const char* line;
};

namespace SpamRule {
// Both texts take the matching greylist entry as their one string.
inline constexpr CSpamRule kGreylist{"From.List.Grey", 0.6, "Absender entspricht dem Greylist-Eintrag '%s'",
                                     "\tsender matches greylist entry '%s'\n"};
// Neither text takes an argument.
inline constexpr CSpamRule kHopUnresolvable{"Hop.Unresolvable", 0.6, "lief ueber einen nicht aufloesbaren Hop",
                                            "\ttravelled over an unresolvable hop\n"};
// Three strings in the same order for reason and line; weights fall from tier 1 to 3 (0.8, 0.7,
// 0.6).
inline constexpr CSpamRule kHopRbl1{"Hop.RBL.1", 0.8, "DNS1: %s in %s eingetragen: %s", "\tDNS1:\t%s in %s: %s\n"};
inline constexpr CSpamRule kHopRbl2{"Hop.RBL.2", 0.7, "DNS2: %s in %s eingetragen: %s", "\tDNS2:\t%s in %s: %s\n"};
inline constexpr CSpamRule kHopRbl3{"Hop.RBL.3", 0.6, "DNS3: %s in %s eingetragen: %s", "\tDNS3:\t%s in %s: %s\n"};
// The regional tier weighs 0.7, like the second.
inline constexpr CSpamRule kHopRblRegional{"Hop.RBL.Regional", 0.7, "DNSR: %s in %s eingetragen: %s",
                                           "\tDNSR:\t%s in %s: %s\n"};
// Neither text takes an argument.
inline constexpr CSpamRule kSubjectUnencoded{"Subject.Unencoded", 0.75, "Betreff nicht korrekt kodiert",
                                             "\tsubject not encoded\n"};
// The printed line names the "Fw" test at the start of the subject.
inline constexpr CSpamRule kSubjectForwarded{"Subject.Forwarded", 0.55, "Betreff deutet auf Weiterleitungsspam hin",
                                             "\tsubject begins with \"Fw\"\n"};
// Fires with subject and body both empty, as its texts say.
inline constexpr CSpamRule kEmpty{"Empty", 0.8, "Leerer Betreff und Inhalt deuten auf Spam hin",
                                  "\tsubject and body is empty\n"};
// Both texts compare the subject's start with the first part of the sender's name, and take no
// argument.
inline constexpr CSpamRule kSubjectPrefixLikeFrom{"Subject.PrefixLikeFrom", 0.6,
                                                  "Betreff beginnt mit dem Vornamen des Absenders",
                                                  "\tsubject starts with first part of from-name\n"};
// Same as the prefix rule, for the subject's end.
inline constexpr CSpamRule kSubjectPostfixLikeFrom{"Subject.PostfixLikeFrom", 0.6,
                                                   "Betreff endet mit dem Vornamen des Absenders",
                                                   "\tsubject ends with first part of from-name\n"};
// Both texts take the Message-ID, put between angle brackets.
inline constexpr CSpamRule kMessageIdBad{"MessageID.Syntax.Bad", 0.55, "syntaktisch inkorrekte Message-ID: <%s>",
                                         "\tincorrect syntax of Message-ID:\t<%s>\n"};
// Both texts take the sender address, put between angle brackets.
inline constexpr CSpamRule kFromAddressBadSyntax{"From.Address.BadSyntax", 0.75,
                                                 "syntaktisch inkorrekte Absender-Adresse: <%s>",
                                                 "\tincorrect syntax of from-address:\t<%s>\n"};
// The key and texts are used as spelled; both take the sender address.
inline constexpr CSpamRule kFromAddressSeperators{"From.Address.Seperators", 0.55,
                                                  "Absender-Adresse im Local-Part ohne Trennzeichen: <%s>",
                                                  "\tfrom-address local-part without seperators:\t<%s>\n"};
// Three strings in the same order for reason and line; weights 0.8, 0.7 and 0.6 from tier 1 to 3.
inline constexpr CSpamRule kHopRhs1{"Hop.RHS.1", 0.8, "RHS1: %s in %s eingetragen: %s", "\tRHS1:\t%s in %s: %s\n"};
inline constexpr CSpamRule kHopRhs2{"Hop.RHS.2", 0.7, "RHS2: %s in %s eingetragen: %s", "\tRHS2:\t%s in %s: %s\n"};
inline constexpr CSpamRule kHopRhs3{"Hop.RHS.3", 0.6, "RHS3: %s in %s eingetragen: %s", "\tRHS3:\t%s in %s: %s\n"};
// The regional tier weighs 0.7, like the second.
inline constexpr CSpamRule kHopRhsRegional{"Hop.RHS.Regional", 0.7, "RHSR: %s in %s eingetragen: %s",
                                           "\tRHSR:\t%s in %s: %s\n"};
// Neither text takes an argument.
inline constexpr CSpamRule kFromNameMissing{"From.Name.Missing", 0.7, "kein Absender-Name angegeben",
                                            "\tno from-name given\n"};
inline constexpr CSpamRule kFromNameOtherAddress{
    "From.Name.OtherAddress", 0.7, "Absender-Name simuliert eine andere Adresse als die Absender-Adresse",
    "\tfrom-name simulates another adddress as from-address\n"};
inline constexpr CSpamRule kFromNameLikeAddress{"From.Name.LikeAddress", 0.6,
                                                "Absender-Name wiederholt nur die Absender-Adresse",
                                                "\tfrom-name only repeats from-address\n"};
// Neither text takes an argument.
inline constexpr CSpamRule kFromNameNotReal{"From.Name.NotReal", 0.6, "Absender-Name sieht nicht nach echtem Namen aus",
                                            "\tfrom-name looks not like real-name\n"};
inline constexpr CSpamRule kFromNameOnlyLowerCase{"From.Name.OnlyLowerCase", 0.6,
                                                  "Absender-Name enthaelt nur Kleinbuchstaben",
                                                  "\tfrom-name contains only lower-case-letters\n"};
inline constexpr CSpamRule kFromNameOnlyUpperCase{"From.Name.OnlyUpperCase", 0.6,
                                                  "Absender-Name enthaelt nur Grossbuchstaben",
                                                  "\tfrom-name contains only upper-case-letters\n"};
inline constexpr CSpamRule kFromNamePretends{
    "From.Name.PretendsToBeOtherAddress", 0.7,
    "Absender-Name gibt eine andere als die tatsaechliche Absender-Adresse vor",
    "\tfrom-name pretends to be other address than from-address\n"};
// The reason takes no argument, while the line takes two strings, the sender address and then the
// return path.
inline constexpr CSpamRule kFromAddressDiffersReturnPath{"From.Address.DiffersReturnPath", 0.55,
                                                         "Absender-Adresse und Return-Path sind unterschiedlich",
                                                         "\tfrom-address <%s> and return-path <%s> don't match\n"};
// Neither text takes an argument.
inline constexpr CSpamRule kContentTypeMissing{"ContentType.Missing", 0.55, "Content-Type nicht angegeben",
                                               "\tno content-type specified\n"};
inline constexpr CSpamRule kContentTypeMultipartReport{"ContentType.MultipartReport", 0.55,
                                                       "Content-Type ist \"multipart/report\"",
                                                       "\tcontent-type 'multipart/report' specified\n"};
inline constexpr CSpamRule kContentTypeMultipartAlternative{"ContentType.MultipartAlternative", 0.6,
                                                            "Content-Type ist \"multipart/alternative\"",
                                                            "\tcontent-type 'multipart/alternative' specified\n"};
inline constexpr CSpamRule kContentTypeMultipartRelated{"ContentType.MultipartRelated", 0.7,
                                                        "Content-Type ist \"multipart/related\"",
                                                        "\tcontent-type 'multipart/related' specified\n"};
inline constexpr CSpamRule kContentTypeMultipartMixed{"ContentType.MultipartMixed", 0.7,
                                                      "Content-Type ist \"multipart/mixed\"",
                                                      "\tcontent-type 'multipart/mixed' specified\n"};
// 0.9, one of the two highest weights, for HTML without an alternative text part.
inline constexpr CSpamRule kContentTypeTextHtml{"ContentType.TextHTML", 0.9,
                                                "Content-Type ist \"text/html\" (ohne alternativen Textteil)",
                                                "\tcontent-type 'text/html' specified, without alternative content\n"};
// At 0.45, the only weight below 0.5.
inline constexpr CSpamRule kContentTypeTextPlain{"ContentType.TextPlain", 0.45, "Content-Type ist \"text/plain\"",
                                                 "\tcontent-type 'text/plain', :-)\n"};
// Neither text takes an argument.
inline constexpr CSpamRule kContentTypeUnknown{"ContentType.Unknown", 0.8, "Content-Type ist unbekannt",
                                               "\tunknown content-type specified\n"};
// 0.9, like text/html without an alternative part.
inline constexpr CSpamRule kBase64{"ContentTransferEncoding.Base64", 0.9, "Inhalt ist Base64-kodiert",
                                   "\tcontent is base64-encoded\n"};
}  // namespace SpamRule

// What the web user and rights pages share: the administrator check and their messages.
#pragma once
#include <functional>
#include <string>

#include "webadmin/WebPage.h"
#include "webadmin/WebUserTable.h"

namespace Messages {
inline constexpr const char* kLoadAccess = "Fehler: Konnte die 'vorq_access'-Datei nicht laden.";
inline constexpr const char* kSaveAccess = "Fehler: Konnte die 'vorq_access'-Datei nicht speichern.";
}  // namespace Messages

// Empty when the page's user is a logged-in administrator and, for a change, the request
// carries the session's token; else the error row's message.
std::string CheckAdministrator(const CWebPage& page, bool change);
// "vorq_user_rights_list?user=<user>", encoded.
std::string UserRightsUrl(const std::string& user);
// Changes the web user table for an administrator: under the file's lock loads it as it is
// now, lets edit change it (it returns an error message, or empty to go on) and saves it.
// Empty on success, else the error row's message.
std::string ChangeUserTable(const CWebPage& page, const std::function<std::string(CWebUserTable&)>& edit);
// The same for one web user's rights list.
std::string ChangeUserRights(const CWebPage& page, const std::string& user,
                             const std::function<std::string(CStringListEx&)>& edit);

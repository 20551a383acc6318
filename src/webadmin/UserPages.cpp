// The administrator check of the web user and rights pages.
#include "webadmin/UserPages.h"

std::string CheckAdministrator(const CWebPage& page, bool change) {
    const CWebAccess& access = page.Access();
    if (!access.IsLoggedIn() || !access.IsAdministrator()) return Messages::kAccessDenied;
    if (change && !access.MayChange(page.Request())) return Messages::kForged;
    return std::string();
}

std::string UserRightsUrl(const std::string& user) { return "vorq_user_rights_list?user=" + UrlEncode(user); }

// vorq_login: checks a web user's name and password and hands out the session cookie.
#include <cstdlib>
#include <ctime>
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/WebPage.h"
#include "webadmin/WebUserTable.h"

namespace {

bool CheckLogin(const std::string& user, const std::string& password, std::string& stored) {
    if (!IsValidWebUserName(user)) return false;
    CConfigMap access;
    if (!access.LoadFromConfigDir("vorq_access", "MAILCONFIGDIR")) return false;
    std::string value;
    if (!access.Lookup(user, value)) return false;
    std::size_t slash = value.find('/');
    if (slash == std::string::npos) return false;
    stored = value.substr(0, slash);
    return VerifyWebPassword(user, password, stored);
}

}  // namespace

int main() {
    InitWebLog();
    WriteContentType();
    CCgiRequest request;
    const char* software = std::getenv("SERVER_SOFTWARE");
    std::string server = software ? software : "";
    std::string user = request.Get("username");
    std::string password = request.Get("password");

    std::string stored, key, cookie;
    bool valid = CheckLogin(user, password, stored) && GetServerKey(key);
    if (server != "Microsoft-IIS/3.0" && server != "Microsoft-IIS/4.0" && server != "Microsoft-IIS/5.0")
        WriteLine("Location: vorq_domains_list");
    WriteLine("P3P: CP=\"NOI CURa ADMa DEVa TAIa OUR BUS IND UNI COM NAV INT\"");
    if (valid) {
        cookie = MakeSessionCookie(key, user, stored, std::time(nullptr) + kSessionSeconds);
        WriteLine(SessionCookieHeader(cookie));
    } else {
        // A failed login ends any earlier session of this browser.
        WriteLine(SessionCookieHeader("") + "; Max-Age=0");
        if (IsValidWebUserName(user)) KVL::GetLogger().Warning("failed web login of \"%s\"", user.c_str());
        else KVL::GetLogger().Warning("failed web login with an unusable user name");
    }
    EndHeader();
    WriteLine("<html>");
    WriteLine("<head>");
    WriteLine("<title>Permanently Moved</title>");
    WriteLine("<meta http-equiv=\"refresh\" content=\"0; url=vorq_domains_list\">");
    WriteLine("</head>");
    WriteLine("<body>");
    WriteLine("<div><a href=\"vorq_domains_list\">Permanently Moved</a></div>");
    WriteLine("</body>");
    WriteLine("</html>");
    return 0;
}

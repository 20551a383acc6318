#!/usr/bin/env python3
"""The web administration's site for a private lighttpd: a document root whose bin/ holds
only the vorq_* pages (links to the built programs), the static files of src/webadmin/www,
and a lighttpd configuration that runs bin/ through mod_cgi with MAILCONFIGDIR set by
mod_setenv, bound to one loopback port.

    webadmin_site.py <build-bin> <site-folder> <port> <config-folder>

prints the path of the configuration; run it with `lighttpd -D -f <path>`.
"""
import os
import sys

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
WWW = os.path.join(SRC, "src", "webadmin", "www")
FRAME_HEADERS = '"X-Frame-Options" => "DENY", "Content-Security-Policy" => "frame-ancestors \'none\'"'


def _link(target, name):
    if os.path.lexists(name):
        os.remove(name)
    os.symlink(target, name)


def make_site(bin_dir, site, port, config_dir, host="127.0.0.1"):
    """Writes the site below site and returns the lighttpd configuration's path."""
    bin_dir = os.path.abspath(bin_dir)
    site = os.path.abspath(site)
    root = os.path.join(site, "root")
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    for name in os.listdir(WWW):
        _link(os.path.join(WWW, name), os.path.join(root, name))
    for name in sorted(os.listdir(bin_dir)):
        if name.startswith("vorq_"):
            _link(os.path.join(bin_dir, name), os.path.join(root, "bin", name))
    conf = os.path.join(site, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f"""# Private lighttpd of the web administration (written by tools/webadmin_site.py).
# mod_setenv before mod_access: a denied path's error page carries the headers as well.
server.modules = ("mod_setenv", "mod_access", "mod_cgi")
server.document-root = "{root}"
server.bind = "{host}"
server.port = {port}
server.errorlog = "{site}/error.log"
server.follow-symlink = "enable"
index-file.names = ("index.html")
url.access-deny = ("~", ".tmp")
mimetype.assign = (
  ".html" => "text/html; charset=utf-8",
  ".htm" => "text/html; charset=utf-8",
  ".css" => "text/css",
  ".js" => "text/javascript; charset=utf-8",
  ".gif" => "image/gif",
)
setenv.add-environment = ("MAILCONFIGDIR" => "{os.path.abspath(config_dir)}")
# lighttpd's own answers to requests it cannot take (400, 411, 431, 501, 505) bypass the
# settings below unless an error handler serves them: error.html carries the headers then.
# No ranges: a 416 answer would bypass them too, and the files are small.
server.error-handler = "/error.html"
server.range-requests = "disable"
# No framing by another site. The pages send these headers themselves; they are set
# (never doubled) for every answer, lighttpd's own error pages too (404, 403, denied paths).
# The login form drops the session cookie the pages set (path /bin).
$HTTP["url"] =~ "^/bin/" {{
  cgi.assign = ("" => "")
  setenv.set-response-header = ({FRAME_HEADERS})
}}
else $HTTP["url"] =~ "^/(index\\.html)?$" {{
  setenv.set-response-header = ({FRAME_HEADERS},
    "Set-Cookie" => "plovix=; Path=/bin; Max-Age=0; HttpOnly; SameSite=Strict")
}}
else {{
  setenv.set-response-header = ({FRAME_HEADERS})
}}
""")
    return conf


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    print(make_site(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]))

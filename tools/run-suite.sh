#!/usr/bin/env bash
# Sets up a sample data root under ./var (once) and runs the servers in the foreground.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/$build/bin
var=$top/var

programs=()
for p in quarnel dranmoor feltrane gusterly corvelle; do
  [ -x "$bin/$p" ] && programs+=("$p")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "The libraries are built; no server program exists yet, so there is nothing to start."
  exit 0
fi
# Servers that speak no protocol yet are not started; add each here once it does.
runnable=()
for p in "${programs[@]}"; do
  case $p in quarnel|dranmoor|feltrane|gusterly|corvelle) runnable+=("$p") ;; esac
done
if [ ${#runnable[@]} -eq 0 ]; then
  echo "The server programs have no protocol yet, so there is nothing to start."
  exit 0
fi
programs=("${runnable[@]}")

# The sample data root: configuration folder, mail folders and one account
# ("sample@example.test", password "sample"). Made once; delete ./var to start afresh.
if [ ! -d "$var/config" ]; then
  mkdir -p "$var"/{config,queue,spool,error,outgoing,filtered,intercepted}
  chmod 700 "$var/spool"
  cat > "$var/config/feltrane.cfg" <<CFG
# Delivery agent (feltrane): folders of the sample data root.
QueueDir: $var/queue
SpoolDir: $var/spool
ErrorDir: $var/error
OutgoingDir: $var/outgoing
FilterDir: $var/filtered
InterceptDir: $var/intercepted
CFG
  printf 'example.test\nlocalhost\n' > "$var/config/domains"
  # The sample address by its own line, so the domain's address page lists it.
  printf 'sample@example.test: sample\npostmaster: sample\n' > "$var/config/aliases"
  MAILCONFIGDIR=$var/config "$bin/rostavin" -c sample -p sample -s >/dev/null
fi
# The SMTP server on 127.0.0.1:2525, logging its protocol lines, open to loopback clients.
if [ ! -f "$var/config/dranmoor.cfg" ]; then
  cat > "$var/config/dranmoor.cfg" <<CFG
Interface: 127.0.0.1:2525
QueueDir: $var/queue
SpoolDir: $var/spool
FilterDir: $var/filtered
DebugLogging: 1
# 250 after RCPT for a relayed recipient: some clients (swaks) refuse the default 251.
Rcpt.To.Reply.NonLocal: 250 2.1.5 recipient <%s> ok, will forward
# The largest mail in KiB is 1024 unless set here (0: no limit); a 5 MB attachment needs
# about 7000 (base64), for example: Mail.Size.Max: 10240
CFG
  printf '127.0.0.0/8\n::1\n' > "$var/config/access.allow"
fi
# POP3 server (gusterly) on a loopback high port over the sample spool.
if [ ! -f "$var/config/gusterly.cfg" ]; then
  cat > "$var/config/gusterly.cfg" <<CFG
# POP3 server (gusterly): loopback only, port 11110.
Interface: 127.0.0.1:11110
SpoolDir: $var/spool
CFG
fi
# IMAP4 server (corvelle) on a loopback high port over the sample spool.
if [ ! -f "$var/config/corvelle.cfg" ]; then
  cat > "$var/config/corvelle.cfg" <<CFG
# IMAP4 server (corvelle): loopback only, port 11143.
Interface: 127.0.0.1:11143
SpoolDir: $var/spool
CFG
fi
[ -f "$var/config/access.allow" ] || printf '127.0.0.0/8\n::1\n' > "$var/config/access.allow"
# The delivery agent hands its reports (and duviz its answers) to the SMTP server on loopback,
# also those for senders of other domains: the server lets its own host relay, as mail
# servers do (also in a sample root made before this line).
[ -f "$var/config/access.relay" ] || printf '127.0.0.0/8\n::1\n' > "$var/config/access.relay"
# SYSLOG server (quarnel) on 127.0.0.1 UDP port 10514: the servers' logs, one file a day
# in var/log, their traffic lines in a file of their own.
[ -d "$var/log" ] || mkdir -m 700 "$var/log"
if [ ! -f "$var/config/quarnel.cfg" ]; then
  cat > "$var/config/quarnel.cfg" <<CFG
# SYSLOG server (quarnel): loopback only, UDP port 10514.
Interface: 127.0.0.1:10514
*.*: $var/log/syslog_%Y%m%d.log
local2.*: $var/log/traffic_%Y%m%d.log
CFG
fi
# The servers log to it (also in a sample root made before it existed).
for cfg in dranmoor feltrane gusterly corvelle; do
  f=$var/config/$cfg.cfg
  [ -f "$f" ] || continue
  grep -q '^LogHost:' "$f" || printf 'LogHost: 127.0.0.1\nLogPort: 10514\n' >> "$f"
done
# Optional lists start empty, so the servers do not warn that they are missing.
for list in backupdomains backupaliases blocklist filters; do
  [ -f "$var/config/$list" ] || : > "$var/config/$list"
done
export MAILCONFIGDIR=$var/config
# The web administration's first user: "admin" (right "*") with a password printed once.
if [ ! -f "$var/config/vorq_access" ] && [ -x "$bin/vorqadmin" ]; then
  webpass=$(python3 -c 'import secrets; print(secrets.token_urlsafe(12))')
  # vorqadmin notes on standard error that there was no file yet; only its exit code counts here.
  if "$bin/vorqadmin" -s -c admin -p "$webpass" -d '*' >/dev/null 2>&1; then
    echo "web administration user \"admin\", password \"$webpass\" (shown only now)"
  else
    echo "could not create the web administrator (run vorqadmin -c admin -p <password> -d '*')" >&2
  fi
fi

# Every server in the foreground of this script; Ctrl-C stops them all, and so does the
# first server that ends by itself (a port in use, a bad setting), naming it.
pids=()
declare -A names
stopping=
stop_all() { stopping=1; for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait; }
trap stop_all INT TERM EXIT
# With the syslog server running, the others run as services do (no -debug), so their log
# lines go to it and land in var/log; the syslog server itself logs to this console.
switch=-debug
[[ " ${programs[*]} " == *" quarnel "* ]] && switch=
for p in "${programs[@]}"; do
  echo "starting $p"
  if [ "$p" = quarnel ]; then
    "$bin/$p" -debug &
    echo "server logs: $var/log/syslog_$(date +%Y%m%d).log (traffic: traffic_$(date +%Y%m%d).log)"
  else
    "$bin/$p" $switch &
  fi
  pids+=($!)
  names[$!]=$p
done
# The web administration through a private lighttpd on 127.0.0.1:18080 (never the system's).
if [ -x "$bin/vorq_login" ] && [ -x /usr/sbin/lighttpd ]; then
  conf=$(python3 "$top/tools/webadmin_site.py" "$bin" "$var/web" 18080 "$var/config")
  echo "starting lighttpd: web administration at http://127.0.0.1:18080/"
  /usr/sbin/lighttpd -D -f "$conf" &
  pids+=($!)
  names[$!]=lighttpd
fi
set +e
wait -n -p ended "${pids[@]}"
status=$?
# Ctrl-C reaches every server of the terminal's process group: one that ends with 0 was
# asked to stop, which is no failure.
if [ -z "$stopping" ] && [ -n "${ended:-}" ] && [ "$status" -ne 0 ]; then
  name=${names[$ended]}
  if [ -z "$switch" ] && [ "$name" != quarnel ] && [ "$name" != lighttpd ]; then
    # Its lines went to the syslog server's file, not to this console.
    log="$var/log/syslog_$(date +%Y%m%d).log"
    echo "$name ended with exit code $status; its last lines in $log:" >&2
    grep -i "$name" "$log" 2>/dev/null | tail -n 20 >&2
    echo "stopping the others" >&2
  else
    echo "$name ended with exit code $status (see its lines above); stopping the others" >&2
  fi
  stop_all
  exit 1
fi
[ -z "$stopping" ] && [ -n "${ended:-}" ] && echo "${names[$ended]} stopped; stopping the others" >&2
stop_all
exit 0

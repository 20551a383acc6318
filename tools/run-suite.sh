#!/usr/bin/env bash
# Sets up a sample data root under ./var (once) and runs the servers in the foreground.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/$build/bin
var=$top/var

programs=()
for p in dranmoor feltrane gusterly corvelle; do
  [ -x "$bin/$p" ] && programs+=("$p")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "The libraries are built; no server program exists yet, so there is nothing to start."
  exit 0
fi
# Servers that speak no protocol yet are not started; add each here once it does.
runnable=()
for p in "${programs[@]}"; do
  case $p in dranmoor|feltrane|gusterly) runnable+=("$p") ;; esac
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
  printf 'postmaster: sample\n' > "$var/config/aliases"
  mkdir -m 700 "$var/spool/sample"
  printf 'NextUID: 1\n' > "$var/spool/sample/config"
  (umask 077; printf 'sample\n' > "$var/spool/sample/password")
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
[ -f "$var/config/access.allow" ] || printf '127.0.0.0/8\n::1\n' > "$var/config/access.allow"
# Optional lists start empty, so the servers do not warn that they are missing.
for list in backupdomains backupaliases blocklist filters; do
  [ -f "$var/config/$list" ] || : > "$var/config/$list"
done
export MAILCONFIGDIR=$var/config

# Every server in the foreground of this script; Ctrl-C stops them all, and so does the
# first server that ends by itself (a port in use, a bad setting), naming it.
pids=()
declare -A names
stopping=
stop_all() { stopping=1; for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait; }
trap stop_all INT TERM EXIT
for p in "${programs[@]}"; do
  echo "starting $p"
  "$bin/$p" -debug &
  pids+=($!)
  names[$!]=$p
done
set +e
wait -n -p ended "${pids[@]}"
status=$?
if [ -z "$stopping" ] && [ -n "${ended:-}" ]; then
  echo "${names[$ended]} ended with exit code $status (see its lines above); stopping the others" >&2
  stop_all
  exit 1
fi

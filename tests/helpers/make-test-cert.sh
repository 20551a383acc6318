#!/bin/sh
# Makes a throw-away certificate authority and a certificate signed by it, for tests.
#
# usage: make-test-cert.sh DIR [NAME [ALTNAME...]]
#   DIR/ca.pem      the authority's certificate: trust it with SSL_CERT_FILE=DIR/ca.pem
#   DIR/ca.key      the authority's key (reused when DIR/ca.pem exists, to sign more names)
#   DIR/NAME.pem    the certificate, the authority's certificate and the private key, mode 0600:
#                   what the "Certificate" setting names (MAILCONFIGDIR=... with DIR = $MAILCONFIGDIR/certs)
# NAME defaults to "localhost". ALTNAMEs are DNS names or IP addresses; without any, the
# certificate carries NAME, 127.0.0.1 and ::1. Certificates are valid for two days.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 DIR [NAME [ALTNAME...]]" >&2; exit 2; }
dir=$1
name=${2:-localhost}
[ $# -ge 2 ] && shift 2 || shift $#
[ $# -gt 0 ] || set -- "$name" 127.0.0.1 ::1

umask 077
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

alt=""
for a in "$@"; do
    case $a in
        *:*) entry="IP:$a" ;;
        *[!0-9.]*) entry="DNS:$a" ;;
        *) entry="IP:$a" ;;
    esac
    alt="${alt:+$alt,}$entry"
done

if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 -subj "/O=Tolvane Test/CN=Tolvane Test CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        2>/dev/null
fi

cat > "$tmp/ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=$alt
EXT
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/key.pem" -out "$tmp/req.pem" -subj "/O=Tolvane Test/CN=$name" 2>/dev/null
openssl x509 -req -in "$tmp/req.pem" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -CAserial "$tmp/serial" -days 2 -extfile "$tmp/ext" -out "$tmp/cert.pem" 2>/dev/null
cat "$tmp/cert.pem" "$dir/ca.pem" "$tmp/key.pem" > "$dir/$name.pem"
chmod 600 "$dir/$name.pem"
chmod 644 "$dir/ca.pem"

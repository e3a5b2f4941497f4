#!/bin/sh
# Makes a throw-away PKI for HTTPS tests and local trials, with the openssl command, into the
# directory given as the only argument (created when missing). Nothing made here is committed.
#
#   ca.pem / ca.key                 the test CA that listeners trust (CaPath)
#   server.pem / server.key         RSA server certificate for localhost and 127.0.0.1
#   server-ec.pem / server-ec.key   the same with an EC P-256 key (for the ECDSA suites)
#   alice.pem / alice.key           client certificate, CN alice (clientAuth)
#   bob.pem / bob.key               client certificate, CN bob (clientAuth)
#   other-ca.pem / other-ca.key     a second CA that listeners do not trust
#   mallory.pem / mallory.key       client certificate, CN mallory, issued by the second CA
#   serveronly.pem / serveronly.key CN carol, issued by the test CA for serverAuth only
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 DIRECTORY" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"
days=3650

ca() { # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days \
    -keyout "$1.key" -out "$1.pem" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# leaf name subject issuer keytype extensions...
leaf() {
  name=$1 subject=$2 issuer=$3 keytype=$4
  shift 4
  if [ "$keytype" = ec ]; then
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$name.key" -out "$name.csr" -subj "$subject" 2>/dev/null
  else
    openssl req -newkey rsa:2048 -nodes \
      -keyout "$name.key" -out "$name.csr" -subj "$subject" 2>/dev/null
  fi
  : > "$name.ext"
  for line in "basicConstraints=CA:FALSE" "$@"; do
    echo "$line" >> "$name.ext"
  done
  openssl x509 -req -sha256 -days $days -in "$name.csr" \
    -CA "$issuer.pem" -CAkey "$issuer.key" -CAserial "$issuer.srl" -CAcreateserial \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

ca ca "/CN=Metrics Filter Test CA"
ca other-ca "/CN=Metrics Filter Other CA"

server_ext="subjectAltName=DNS:localhost,IP:127.0.0.1"
leaf server "/CN=localhost" ca rsa "$server_ext" "extendedKeyUsage=serverAuth" \
  "keyUsage=critical,digitalSignature,keyEncipherment"
leaf server-ec "/CN=localhost" ca ec "$server_ext" "extendedKeyUsage=serverAuth" \
  "keyUsage=critical,digitalSignature"

client_ext="extendedKeyUsage=clientAuth"
leaf alice "/CN=alice" ca ec "$client_ext" "keyUsage=critical,digitalSignature"
leaf bob "/CN=bob" ca ec "$client_ext" "keyUsage=critical,digitalSignature"
leaf mallory "/CN=mallory" other-ca ec "$client_ext" "keyUsage=critical,digitalSignature"
leaf serveronly "/CN=carol" ca ec "extendedKeyUsage=serverAuth" \
  "keyUsage=critical,digitalSignature"

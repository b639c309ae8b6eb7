#!/bin/sh
# Makes a test CA and certificates in DIR with the openssl command: make_test_ca.sh DIR
#   ca.pem            the test CA (what clients trust)
#   server.pem/.key   localhost, 127.0.0.1 and ::1, valid now
#   second.pem/.key   second.test (the name SNI picks on a server with two certificates)
#   expired.pem/.key  localhost, but expired a year ago
#   other.pem/.key    other.test only (a wrong host for localhost)
#   rogue.pem/.key    localhost, signed by a CA nobody trusts
#   client.pem/.key   a client certificate from the test CA
set -e
dir=$1
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {  # ca NAME SUBJECT
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 3 -subj "$2" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
leaf() {  # leaf NAME CA SUBJECT SAN [EXTENDED_USAGE]
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' \
    "$4" "${5:-serverAuth}" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
ca ca "/CN=netwire test CA"
ca rogue-ca "/CN=netwire rogue CA"
leaf server ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf second ca "/CN=second.test" "DNS:second.test"
leaf other ca "/CN=other.test" "DNS:other.test"
leaf rogue rogue-ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1"
leaf client ca "/CN=netwire client" "DNS:client.test" clientAuth
# The expired one goes through `openssl ca`, which takes dates in the past.
key expired.key
openssl req -new -key expired.key -subj "/CN=localhost" -out expired.csr
mkdir -p ca-db
: >ca-db/index.txt
echo 01 >ca-db/serial
cat >ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = $dir/ca-db/index.txt
serial = $dir/ca-db/serial
new_certs_dir = $dir/ca-db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
subjectAltName = DNS:localhost,IP:127.0.0.1
basicConstraints = CA:FALSE
CNF
openssl ca -batch -config ca-db/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20200201000000Z -out expired.pem 2>/dev/null

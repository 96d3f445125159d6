#!/usr/bin/env bash
# Writes a throwaway CA (ca.pem) and a certificate for 127.0.0.1 signed by it
# (host.pem, host.key) into DIR.
set -euo pipefail
d=$1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=quenlar-test-ca -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj /CN=127.0.0.1 -keyout "$d/host.key" -out "$d/host.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$d/ext.cnf"
openssl x509 -req -in "$d/host.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
  -days 2 -extfile "$d/ext.cnf" -out "$d/host.pem" 2>/dev/null

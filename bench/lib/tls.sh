# The throw-away TLS set-up of the loopback benchmarks; sourced after nginx.sh (it keeps its
# files in DIR, which nginx_scratch made and removes on exit):
#
#   . "$ROOT/bench/lib/tls.sh"
#   tls_make bkt.localhost           # a self-signed certificate for localhost, 127.0.0.1 and NAMEs
#   TLS_PORT=$(free_port)
#   nginx_start 4 <<CONF
#     server { listen 127.0.0.1:$TLS_PORT ssl; $(tls_nginx) root $DIR/www; }
#   CONF
#   curl --cacert "$TLS_CA" ...      # the curl tool trusts the certificate through --cacert
#   tls_trusted prog args...         # runs prog trusting it through the system's roots
#   "${TLS_WRAP[@]}" prog args...    # the same
#
# The files (DIR/tls/): cert.pem and key.pem (nginx's), TLS_CA (the certificate, PEM), TLS_CA_DER
# (the same in DER, for a client setting that takes one DER root) and TLS_BUNDLE (the system's
# bundle with the certificate appended). Every comparison gives the curl tool TLS_CA alone, as
# the HTTP engine's own runs trust that one certificate: curl 7.88 parses its CA file again for
# every new connection, so a full bundle would put 64 parses of it into curl's side of a
# small-object run, and a comparison would measure curl's certificate loading.
#
# The core client and the module take no CA file of their own: they trust what libcurl trusts by
# default, the system's bundle (/etc/ssl/certs/ca-certificates.crt). tls_trusted runs a program
# in a private mount namespace in which that path shows the bundle with the throw-away
# certificate added, so certificate and host name checks stay on and nothing outside the
# program changes. TLS_TRUST is 1 when that works here (root, or unprivileged user namespaces),
# else 0: the scripts then skip their own client's HTTPS cases and say so.

TLS_SYSTEM_BUNDLE=/etc/ssl/certs/ca-certificates.crt

# Makes the certificate (EC P-256, valid 2 days, CA:TRUE) for localhost, 127.0.0.1 and the
# names given (a wildcard such as *.localhost is not accepted by the checks for a one-label
# parent, so virtual-host names are listed one by one); sets TLS_CA, TLS_CA_DER, TLS_BUNDLE,
# TLS_WRAP and TLS_TRUST.
tls_make() {
  local san="DNS:localhost,IP:127.0.0.1" name
  for name in "$@"; do san="$san,DNS:$name"; done
  mkdir -p "$DIR/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=qel bench throw-away" -addext "subjectAltName=$san" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$DIR/tls/key.pem" -out "$DIR/tls/cert.pem" 2>/dev/null
  chmod 644 "$DIR/tls/key.pem" # nginx's workers read it; the key is thrown away on exit
  TLS_CA="$DIR/tls/cert.pem"
  TLS_CA_DER="$DIR/tls/cert.der"
  openssl x509 -in "$TLS_CA" -outform DER -out "$TLS_CA_DER"
  TLS_BUNDLE="$DIR/tls/bundle.crt"
  { [ -r "$TLS_SYSTEM_BUNDLE" ] && cat "$TLS_SYSTEM_BUNDLE"; cat "$TLS_CA"; } >"$TLS_BUNDLE"
  TLS_WRAP=(unshare -m --propagation private)
  [ "$(id -u)" = 0 ] || TLS_WRAP=(unshare -r -m --propagation private)
  TLS_WRAP+=(sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' "$TLS_BUNDLE" "$TLS_SYSTEM_BUNDLE")
  TLS_TRUST=0
  if [ -e "$TLS_SYSTEM_BUNDLE" ] && tls_trusted true 2>/dev/null; then TLS_TRUST=1; fi
}

# The nginx directives of a TLS listener (to follow "listen ... ssl;").
tls_nginx() {
  echo "ssl_certificate $DIR/tls/cert.pem; ssl_certificate_key $DIR/tls/key.pem;" \
    "ssl_session_cache shared:bench:1m;"
}

# Runs the command trusting the certificate through the system's roots (see above); TLS_WRAP is
# the same as a command prefix, for runners that take an argument list.
tls_trusted() { "${TLS_WRAP[@]}" "$@"; }

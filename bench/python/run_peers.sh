#!/usr/bin/env bash
# This module against its peers (obstore, boto3 and the curl tool) on the same objects from a
# local nginx, over plain HTTP and over HTTPS, every side timed alike: as a whole process
# (bench/lib/rounds.py: start-up, imports, client, first connections and exit included, as a curl
# run has them) and warm, in-process (the side's own clock, started after its client was made
# and, for many objects, IN_FLIGHT objects were read). The sides' runs interleave in every round
# (rotated each round), with the load printed as each round starts. Cases (bench/python/peers.py
# has the sides):
#   big     one object of BIG bytes (1 GiB) read whole: our 1 MiB loop (and any qel-<n>MiB),
#           the default-length loop, one read of it all after size() and the README's
#           read_object (both one `bytes`), obstore get (streamed), 8 get_range calls in flight
#           (RANGE_LEN each; obstore-join keeps them and joins them into one `bytes`), boto3
#           get_object in 1 MiB chunks, curl
#   many    COUNT objects (20,000) of each of SIZES (4 KiB, 64 KiB), IN_FLIGHT (64) at a time:
#           QelAsyncClient and obstore's async calls as asyncio tasks; QelClient, obstore's and
#           boto3's blocking calls from a pool of IN_FLIGHT threads (boto3 on the first
#           BOTO3_COUNT, 2,000: at its few hundred objects/s the full count would take most of a
#           round); curl -Z --parallel-max 64
#   loader  a PyTorch DataLoader over LOADER_COUNT objects (10,000) of LOADER_SIZE (256 KiB),
#           LOADER_WORKERS (4 and 8) workers, each making its client on first use
#   write   one object of WRITE_SIZE (1 GiB) written from a file: our write stream (1 MiB
#           writes), obstore's multipart put of the file's path and boto3's upload_fileobj (8 MiB parts, 8 at once),
#           curl sending the parts as parallel PUTs; nginx reads every body and answers the
#           multipart calls (JSON with our service's CRC-64 headers for ours, S3's XML for the
#           peers), as bench/write_stream/ does
# Before the rounds every side runs each case once, untimed, checking its bytes: reads hash
# every object (SHA-256 against the file's), the DataLoader a share of them, curl's downloads go
# through sha256sum; for writes nginx's log gives the body bytes each side sent (ours also
# checks the CRC-64 nginx answers with). A failed check is printed and the rounds go on.
# Over HTTPS every side trusts the same one file, the throw-away certificate (bench/lib/tls.sh):
# curl through --cacert, boto3 through verify=, obstore through its root_certificate option, ours
# (which takes no CA file) in a private mount namespace whose system bundle path shows that file
# (every Python side runs in such a namespace alike). nginx runs on SERVER_CPUS (8-11), the sides on CLIENT_CPUS (0-5) via taskset.
# The peers run from a virtual environment of this benchmark's own (VENV, made on first use with
# the pinned versions below; this module installed into it from this tree on every run unless
# INSTALL=0). Prints each run, then bench/python/peers.py's summary: per side the whole and warm
# throughput, CPU s/GiB or us/object, peak RSS; then this module's ratio over each peer (above 1:
# ours ahead) and the load. Not part of make test; never fails on time.
#
#   bench/python/run_peers.sh
#     ROUNDS=5 PROTOS="http https" CASES="big many loader write" IN_FLIGHT=64
#     BIG=1073741824 COUNT=20000 BOTO3_COUNT=2000 SIZES="4096 65536" LOADER_COUNT=10000 LOADER_SIZE=262144
#     LOADER_WORKERS="4 8" WRITE_SIZE=1073741824 RANGE_LEN=8388608
#     SERVER_CPUS=8-11 CLIENT_CPUS=0-5 VENV=build/peers/venv INSTALL=1 JOBS=6
#     BIG_SIDES="qel-1MiB qel-default ..." (the big case's sides, a subset of those above)
#   BEFORE_PYTHON=other/python bench/python/run_peers.sh   # also that interpreter's module: each
#     of our sides once more as qel0-<side> (e.g. qel0-readme), in the same rounds
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/write_sink.sh"
. "$ROOT/bench/lib/rounds.sh"
ROUNDS=${ROUNDS:-5}
PROTOS=${PROTOS:-http https}
CASES=${CASES:-big many loader write}
BIG=${BIG:-$((1 << 30))}
COUNT=${COUNT:-20000}
BOTO3_COUNT=${BOTO3_COUNT:-2000}
SIZES=${SIZES:-4096 65536}
LOADER_COUNT=${LOADER_COUNT:-10000}
LOADER_SIZE=${LOADER_SIZE:-262144}
LOADER_WORKERS=${LOADER_WORKERS:-4 8}
WRITE_SIZE=${WRITE_SIZE:-$((1 << 30))}
PART=$((8 << 20))
export IN_FLIGHT=${IN_FLIGHT:-64} RANGE_LEN=${RANGE_LEN:-$((8 << 20))}
export SERVER_CPUS=${SERVER_CPUS:-8-11}
CLIENT_CPUS=${CLIENT_CPUS:-0-5}
VENV=${VENV:-$ROOT/build/peers/venv}
# The peers' pinned versions (and the build tools of the Makefile's python target).
PINS=(obstore==0.12.1 boto3==1.45.8 torch==2.13.0 scikit-build-core==1.2.1)

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# peer benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi
if [ ! -x "$VENV/bin/python" ]; then
  echo "# making the benchmark's virtual environment $VENV: ${PINS[*]}"
  python3 -m venv "$VENV"
  "$VENV/bin/pip" install -q "${PINS[@]}"
fi
if [ "${INSTALL:-1}" = 1 ]; then
  mkdir -p "$ROOT/build/peers"
  echo "# installing qelnativeclient from $ROOT into $VENV (build/py-peers)"
  (cd "$ROOT" && CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-6} "$VENV/bin/pip" install -q \
    --no-build-isolation -C build-dir=build/py-peers .) >"$ROOT/build/peers/install.log" 2>&1 || {
    tail -20 "$ROOT/build/peers/install.log"
    exit 1
  }
fi
PYTHON=$VENV/bin/python
BEFORE_PYTHON=$(real_python "${BEFORE_PYTHON:-}")
if [ -n "$BEFORE_PYTHON" ] && ! "$BEFORE_PYTHON" -c "import qelnativeclient" 2>/dev/null; then
  echo "# $BEFORE_PYTHON cannot import qelnativeclient"
  exit 1
fi
PY="$ROOT/bench/python/peers.py"
versions=$("$PYTHON" -c '
import importlib.metadata as m
def version(p):
    try:
        return m.version(p)
    except m.PackageNotFoundError:
        return "missing"
print(", ".join(f"{p} {version(p)}" for p in ("qelnativeclient", "obstore", "boto3", "torch")))')

nginx_scratch qel-peers-bench
tls_make bench.localhost
# rustls (obstore) refuses a CA certificate as the server's own: nginx serves a leaf signed by a
# throw-away CA, and that CA's certificate is the one file every side trusts.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=qel bench throw-away CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" -keyout "$DIR/tls/ca-key.pem" -out "$DIR/tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$DIR/tls/key.pem" -out "$DIR/tls/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:bench.localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$DIR/tls/leaf.ext"
openssl x509 -req -in "$DIR/tls/leaf.csr" -CA "$DIR/tls/ca.pem" -CAkey "$DIR/tls/ca-key.pem" \
  -CAcreateserial -days 2 -extfile "$DIR/tls/leaf.ext" -out "$DIR/tls/leaf.pem" 2>/dev/null
cat "$DIR/tls/leaf.pem" "$DIR/tls/ca.pem" >"$DIR/tls/cert.pem"
chmod 644 "$DIR/tls/key.pem"
TLS_CA="$DIR/tls/ca.pem"
# Ours trusts the one certificate through the system bundle's path, in a mount
# namespace of their own (not the system bundle with it appended: the same file as every side).
TRUST=(unshare -m --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"'
  "$TLS_CA" "$TLS_SYSTEM_BUNDLE")
[ "$(id -u)" = 0 ] || TRUST=(unshare -r "${TRUST[@]:1}")
if ! "${TRUST[@]}" true 2>/dev/null; then
  echo "# no private mount namespace here: HTTPS left out"
  PROTOS=http
fi

# The objects: www/big.bin; www/s<size>/00000.., hard links of one file per size (one copy in
# the page cache); "bench" links back to www for path-style URLs (/bench/<key>).
mkdir -p "$DIR/www" "$DIR/out"
head -c $((64 << 20)) /dev/urandom >"$DIR/64m.bin"
if [[ " $CASES " = *" big "* ]]; then
  for _ in $(seq $(((BIG + (64 << 20) - 1) / (64 << 20)))); do cat "$DIR/64m.bin"; done |
    head -c "$BIG" >"$DIR/www/big.bin"
fi
many_sizes=""
[[ " $CASES " = *" many "* ]] && many_sizes=$SIZES
[[ " $CASES " = *" loader "* ]] && many_sizes+=" $LOADER_SIZE"
for size in $many_sizes; do
  n=$COUNT
  [ "$size" = "$LOADER_SIZE" ] && [ "$LOADER_COUNT" -gt "$n" ] && n=$LOADER_COUNT
  [ -d "$DIR/www/s$size" ] || python3 - "$DIR/www/s$size" "$size" "$n" <<'PY'
import os, sys
d, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(d)
first = os.path.join(d, "00000")
with open(first, "wb") as f:
    f.write(os.urandom(size))
for i in range(1, count):
    os.link(first, os.path.join(d, f"{i:05d}"))
PY
done
ln -s . "$DIR/www/bench"
chmod -R a+rX "$DIR/www"
crc() { (cd "$ROOT/tests" && python3 -c "import sys; from emulators.qel_crypto import crc64_file; print(crc64_file(sys.argv[1]))" "$1"); }
sha() { sha256sum "$1" | cut -d' ' -f1; }
locations=""
declare -A SHA
if [ -f "$DIR/www/big.bin" ]; then
  locations+="location = /big.bin { add_header x-qel-hash-crc64ecma $(crc "$DIR/www/big.bin") always; } "
  SHA[big]=$(sha "$DIR/www/big.bin")
fi
for size in $many_sizes; do
  locations+="location /s$size/ { add_header x-qel-hash-crc64ecma $(crc "$DIR/www/s$size/00000") always; } "
  SHA[$size]=$(sha "$DIR/www/s$size/00000")
done
# The written object: WRITE_SIZE bytes of one 8 MiB block over and over, so that every part's
# CRC-64 (which nginx answers ours with) is the same.
if [[ " $CASES " = *" write "* ]]; then
  head -c "$PART" "$DIR/64m.bin" >"$DIR/part.bin"
  for _ in $(seq $((WRITE_SIZE / PART))); do cat "$DIR/part.bin"; done >"$DIR/write.bin"
  PART_CRC=$(crc "$DIR/part.bin")
  WRITE_CRC=$(crc "$DIR/write.bin")
fi
rm -f "$DIR/64m.bin"

PORT=$(free_port)
TLS_PORT=$(free_port "$PORT")
W_PORT=$(free_port "$PORT" "$TLS_PORT")
W_TLS_PORT=$(free_port "$PORT" "$TLS_PORT" "$W_PORT")
S3_PORT=$(free_port "$PORT" "$TLS_PORT" "$W_PORT" "$W_TLS_PORT")
S3_TLS_PORT=$(free_port "$PORT" "$TLS_PORT" "$W_PORT" "$W_TLS_PORT" "$S3_PORT")
WLOG="$DIR/writes.log"
# The write servers read every body in full (the mirror), then answer by the request's kind:
# create (POST ?uploads), completion (POST ?uploadId=), part (PUT ?partNumber=), put, abort.
# Their log line per request gives the body bytes (S3 clients' aws-chunked bodies carry the
# decoded length in a header).
write_answers() {  # json | xml
  echo "location / { mirror /__read_body; mirror_request_body on; error_page 403 404 405 = @answer; }"
  echo "location = /__read_body { internal; return 204; }"
  echo "location @answer {"
  echo "  add_header ETag '\"bench-etag\"' always;"
  if [ "$1" = json ]; then
    echo "  add_header x-qel-hash-crc64ecma \$crc always;"
    echo "  if (\$kind = create) { return 200 '{\"Bucket\":\"bench\",\"Key\":\"k\",\"UploadId\":\"bench-upload\"}'; }"
    echo "  if (\$kind = complete) { return 200 '{\"Bucket\":\"bench\",\"Key\":\"k\",\"ETag\":\"bench-etag\",\"Location\":\"http://bench/k\"}'; }"
  else
    echo "  if (\$kind = create) { return 200 '<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult><Bucket>bench</Bucket><Key>k</Key><UploadId>bench-upload</UploadId></InitiateMultipartUploadResult>'; }"
    echo "  if (\$kind = complete) { return 200 '<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUploadResult><Location>http://bench/k</Location><Bucket>bench</Bucket><Key>k</Key><ETag>\"bench-etag\"</ETag></CompleteMultipartUploadResult>'; }"
  fi
  echo "  if (\$kind = abort) { return 204; }"
  echo "  return 200 '';"
  echo "}"
}
nginx_start 4 <<CONF
  sendfile on;
  client_max_body_size 0;
  client_body_buffer_size 16m;
  $(write_sink_maps "${PART_CRC:-0}" "${PART_CRC:-0}" "${WRITE_CRC:-0}")
  log_format body '\$server_port \$kind \$content_length \$http_x_amz_decoded_content_length';
  server {
    listen 127.0.0.1:$PORT reuseport;
    listen 127.0.0.1:$TLS_PORT ssl reuseport;
    $(tls_nginx)
    root $DIR/www;
    disable_symlinks off;
    $locations
  }
  server {
    listen 127.0.0.1:$W_PORT reuseport;
    listen 127.0.0.1:$W_TLS_PORT ssl reuseport;
    $(tls_nginx)
    default_type application/json;
    access_log $WLOG body;
    $(write_answers json)
  }
  server {
    listen 127.0.0.1:$S3_PORT reuseport;
    listen 127.0.0.1:$S3_TLS_PORT ssl reuseport;
    $(tls_nginx)
    default_type application/xml;
    access_log $WLOG body;
    $(write_answers xml)
  }
CONF
# Any object answers the probe (a run of writes alone has none to read: one byte, then).
[ -n "$(ls "$DIR/www" | grep -v bench || true)" ] || printf x >"$DIR/www/probe.bin"
probe=$(ls "$DIR/www" | grep -v bench | head -1)
[ -d "$DIR/www/$probe" ] && probe="$probe/00000"
nginx_wait "http://127.0.0.1:$PORT/$probe"
nginx_wait --cacert "$TLS_CA" -r 0-0 "https://127.0.0.1:$TLS_PORT/$probe"
cat "$DIR"/www/big.bin "$DIR"/www/s*/00000 "$DIR"/write.bin >/dev/null 2>&1 || true

# Per protocol: ours' endpoint (QEP), the peers' and curl's (EP), the write servers' (QWEP
# ours and curl's, SWEP the S3 peers'), the prefix of the Python sides (WRAP).
PIN=(taskset -c "$CLIENT_CPUS")
set_proto() {
  local s=""
  [ "$1" = https ] && s=s
  local p=$PORT w=$W_PORT s3=$S3_PORT
  [ "$1" = https ] && p=$TLS_PORT w=$W_TLS_PORT s3=$S3_TLS_PORT
  QEP="http$s://localhost:$p" EP="http$s://127.0.0.1:$p"
  QWEP="http$s://localhost:$w" WEP="http$s://127.0.0.1:$w" SWEP="http$s://127.0.0.1:$s3"
  WRAP=("${PIN[@]}")
  [ "$1" = https ] && WRAP+=("${TRUST[@]}")
  WRAP+=("$PYTHON" "$PY" run)
}
curl_config() {  # size count -> file (a config file: no command line of 20,000 arguments)
  local file="$DIR/curl-$PROTO-$1-$2.cfg"
  [ -f "$file" ] || python3 -c '
import sys
base, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    print(f"url = \"{base}/s{size}/{i:05d}\"\noutput = \"/dev/null\"")' "$EP" "$1" "$2" >"$file"
  echo "$file"
}
CURL=(curl -s --no-progress-meter --cacert "$TLS_CA")
kib() { echo "$(($1 >> 10))KiB"; }

# The sides and the command of each (run_side SIDE CASE [--check]); the cases' names carry their
# sizes.
BIG_SIDES=${BIG_SIDES:-qel-1MiB qel-default qel-whole qel-readme obstore-get obstore-ranges obstore-join boto3 curl}
MANY_SIDES="qel-async qel-threads obstore-async obstore-threads boto3-threads curl"
LOADER_SIDES="qel-loader obstore-loader boto3-loader"
WRITE_SIDES="qel-stream obstore-put boto3-upload curl"
case_sides() {
  local sides
  case $1 in
    1x*) sides=$BIG_SIDES ;;
    write*) sides=$WRITE_SIDES ;;
    *-w*) sides=$LOADER_SIDES ;;
    *) sides=$MANY_SIDES ;;
  esac
  echo "$sides"
  # The other module's sides: ours again, named qel0-<side>.
  if [ -n "${BEFORE_PYTHON:-}" ]; then
    for side in $sides; do [[ $side = qel-* ]] && echo "qel0-${side#qel-}"; done
  fi
}
CASE_LIST=()
[[ " $CASES " = *" big "* ]] && CASE_LIST+=("1x$((BIG >> 20))MiB")
if [[ " $CASES " = *" many "* ]]; then
  for size in $SIZES; do CASE_LIST+=("$(kib "$size")x$COUNT"); done
fi
if [[ " $CASES " = *" loader "* ]]; then
  for w in $LOADER_WORKERS; do CASE_LIST+=("$(kib "$LOADER_SIZE")x$LOADER_COUNT-w$w"); done
fi
[[ " $CASES " = *" write "* ]] && CASE_LIST+=("write-$((WRITE_SIZE >> 20))MiB")

# Prints the command of SIDE in CASE (one word a line, for mapfile); CHECK (set for a check run):
# the objects' hash, fewer objects.
side_cmd() {
  # qel0-<side>: our <side> through BEFORE_PYTHON's module.
  if [[ $1 = qel0-* ]]; then
    side_cmd_of "$@" | sed "s#^$PYTHON\$#$BEFORE_PYTHON#"
  else
    side_cmd_of "$@"
  fi
}
side_cmd_of() {
  local side=$1 case=$2 size count workers key opts=()
  case $case in
    1x*)
      opts=(--bucket=bench --key=big.bin --size="$BIG")
      [ -n "${CHECK:-}" ] && opts+=(--check="${SHA[big]}")
      if [ "$side" = curl ]; then
        printf '%s\n' "${PIN[@]}" "${CURL[@]}" -o "$([ -n "${CHECK:-}" ] && echo "$DIR/out/big.bin" || echo /dev/null)" "$EP/bench/big.bin"
      else
        printf '%s\n' "${WRAP[@]}" "$side" "$case" --endpoint="$EP" --qel_endpoint="$QEP" --ca="$TLS_CA" "${opts[@]}"
      fi ;;
    write*)
      if [ "$side" = curl ]; then
        printf '%s\n' "${PIN[@]}" "${CURL[@]}" -o /dev/null -H "Expect:" -Z --parallel-max 8
        for i in $(seq $((WRITE_SIZE / PART))); do printf '%s\n' -T "$DIR/part.bin" "$WEP/bench/w?partNumber=$i&uploadId=u"; done
      else
        local ep=$SWEP
        [[ $side = qel*-stream ]] && ep=$WEP
        printf '%s\n' "${WRAP[@]}" "$side" "$case" --endpoint="$ep" --qel_endpoint="$QWEP" --ca="$TLS_CA" \
          --bucket=bench --key=w --file="$DIR/write.bin"
      fi ;;
    *-w*)
      size=$LOADER_SIZE count=$LOADER_COUNT workers=${case##*-w}
      [ -n "${CHECK:-}" ] && count=$((workers * 64)) && opts+=(--check="${SHA[$size]}")
      printf '%s\n' "${WRAP[@]}" "$side" "$case" --endpoint="$EP" --qel_endpoint="$QEP" --ca="$TLS_CA" \
        --bucket=bench --prefix="s$size/" --count="$count" --size="$size" --workers="$workers" "${opts[@]}" ;;
    *)
      size=$(($(echo "$case" | sed 's/KiBx.*//') << 10)) count=$COUNT
      [ "$side" = boto3-threads ] && [ "$count" -gt "$BOTO3_COUNT" ] && count=$BOTO3_COUNT
      [ -n "${CHECK:-}" ] && count=$((IN_FLIGHT * 4)) && opts+=(--check="${SHA[$size]}")
      if [ "$side" = curl ]; then
        if [ -n "${CHECK:-}" ]; then
          printf '%s\n' "${PIN[@]}" "${CURL[@]}" -Z --parallel-max "$IN_FLIGHT" --create-dirs \
            --output-dir "$DIR/out" -o "many-$size-#1" "$EP/bench/s$size/{00000,00001,00002,00003,00004,00005,00006,00007}"
        else
          printf '%s\n' "${PIN[@]}" "${CURL[@]}" -Z --parallel-max "$IN_FLIGHT" -K "$(curl_config "$size" "$count")"
        fi
      else
        printf '%s\n' "${WRAP[@]}" "$side" "$case" --endpoint="$EP" --qel_endpoint="$QEP" --ca="$TLS_CA" \
          --bucket=bench --prefix="s$size/" --count="$count" --size="$size" "${opts[@]}"
      fi ;;
  esac
}
case_bytes() {  # case -> bytes objects
  case $1 in
    1x*) echo "$BIG 1" ;;
    write*) echo "$WRITE_SIZE 1" ;;
    *-w*) echo "$((LOADER_SIZE * LOADER_COUNT)) $LOADER_COUNT" ;;
    *) local size=$(($(echo "$1" | sed 's/KiBx.*//') << 10)); echo "$((size * COUNT)) $COUNT" ;;
  esac
}
# The body bytes of the requests logged since line FROM of the write servers' log.
logged_bytes() {
  awk -v from="$1" 'NR > from && ($2 == "part" || $2 == "put") {
    n = ($4 != "-" && $4 != "") ? $4 : $3; if (n != "-") s += n } END { print s + 0 }' "$WLOG"
}

# The untimed check of every side's bytes, once per protocol, case and side.
check_side() {
  local side=$1 case=$2 cmd from ok
  mapfile -t cmd < <(CHECK=1 side_cmd "$side" "$case")
  from=$(wc -l <"$WLOG" 2>/dev/null || echo 0)
  rm -rf "$DIR/out"/*
  if ! "${cmd[@]}" >"$DIR/check.txt" 2>&1; then
    echo "# check $PROTO $case $side: FAILED ($(tail -1 "$DIR/check.txt"))"
    return
  fi
  ok=ok
  case $case in
    write*)
      local got
      got=$(logged_bytes "$from")
      [ "$got" = "$WRITE_SIZE" ] || ok="WRONG: nginx read $got body bytes of $WRITE_SIZE"
      ;;
    1x*) [ "$side" != curl ] || [ "$(sha "$DIR/out/big.bin")" = "${SHA[big]}" ] || ok=WRONG ;;
    *)
      if [ "$side" = curl ]; then
        local size=$(($(echo "$case" | sed 's/KiBx.*//') << 10)) f
        for f in "$DIR"/out/many-*; do [ "$(sha "$f")" = "${SHA[$size]}" ] || ok=WRONG; done
      fi ;;
  esac
  echo "# check $PROTO $case $side: $ok"
}

echo "# peers from Python ($("$PYTHON" -V 2>&1); $versions) vs $(machine)"
echo "# nginx on CPUs $SERVER_CPUS, every side on CPUs $CLIENT_CPUS (taskset); $IN_FLIGHT in flight"
echo "# sizes: BIG=$BIG COUNT=$COUNT (boto3 $BOTO3_COUNT) SIZES=$SIZES LOADER_COUNT=$LOADER_COUNT" \
  "LOADER_SIZE=$LOADER_SIZE LOADER_WORKERS=$LOADER_WORKERS WRITE_SIZE=$WRITE_SIZE ROUNDS=$ROUNDS"
interpreter_start "$PYTHON" ${BEFORE_PYTHON:+"$BEFORE_PYTHON"}
for PROTO in $PROTOS; do
  set_proto "$PROTO"
  for case in "${CASE_LIST[@]}"; do
    for side in $(case_sides "$case"); do check_side "$side" "$case"; done
  done
done
LOG="$DIR/runs.txt"
for r in $(seq "$ROUNDS"); do
  round_start "$r"
  for PROTO in $PROTOS; do
    set_proto "$PROTO"
    for case in "${CASE_LIST[@]}"; do
      read -r nbytes objects < <(case_bytes "$case")
      for side in $(rounds_order "$r" $(case_sides "$case")); do
        mapfile -t cmd < <(side_cmd "$side" "$case")
        measure "$side" "$case" "$PROTO" "$nbytes" "$objects" -- "${cmd[@]}"
      done
    done
  done
done | tee "$LOG"
"$PYTHON" "$PY" summary "$LOG"

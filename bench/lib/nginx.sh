# The nginx set-up the loopback benchmarks share; sourced by their scripts:
#
#   . "$ROOT/bench/lib/nginx.sh"
#   nginx_scratch qel-http-bench     # DIR: a scratch directory (with DIR/tmp), removed on exit
#   PORT=$(free_port)               # TLS_PORT=$(free_port "$PORT") for a second one
#   nginx_start 4 <<CONF             # the script's own http directives and servers
#     server { listen 127.0.0.1:$PORT; root $DIR/www; }
#   CONF
#   nginx_wait "http://127.0.0.1:$PORT/4k.bin"
#
# nginx runs in the foreground of a background job, with its pid file, logs and temporary files
# in DIR; it is stopped when the script exits.

# Creates DIR (/tmp/<name>-XXXXXX, readable by nginx's workers) and DIR/tmp, and arranges that
# nginx is stopped and DIR removed when the script exits.
nginx_scratch() {
  DIR=$(mktemp -d "/tmp/$1-XXXXXX")
  chmod 755 "$DIR"
  mkdir -p "$DIR/tmp"
  trap nginx_cleanup EXIT
}

# Stops nginx and removes DIR; a script with more to clean up calls it from its own EXIT trap.
nginx_cleanup() {
  [ -f "$DIR/nginx.pid" ] && kill "$(cat "$DIR/nginx.pid")" 2>/dev/null || true
  # Stopped before it wrote its pid file: the master is our child.
  [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -n "${NGINX_PID:-}" ] && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$DIR"
}

# A free TCP port on 127.0.0.1, other than the ports given (those a script took already: two asks
# may return the same port, free again once the first ask closed it).
free_port() {
  python3 -c '
import socket, sys
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    if str(port) not in sys.argv[1:]:
        print(port); break' "$@"
}

# Writes DIR/nginx.conf with `workers` worker processes, the settings every benchmark takes (no
# access log, unlimited keep-alive requests, temporary files in DIR/tmp) and, inside the http
# block, the directives read from standard input; then starts nginx (NGINX_PID).
# SERVER_CPUS (a CPU list, e.g. 8-11): nginx is held to those CPUs, apart from the sides a script
# runs under its own `taskset`; unset, nginx shares the script's CPUs with the sides measured.
# The benchmarks' listeners take `reuseport`, so that the kernel spreads connections over the
# workers: with one shared listener a single worker could take every connection of a burst, and
# over HTTPS its one core (encrypting every body) then capped the client's parallel transfers.
nginx_start() {
  local workers=$1
  {
    cat <<CONF
worker_processes $workers;
daemon off;
pid $DIR/nginx.pid;
error_log $DIR/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $DIR/tmp;
  proxy_temp_path $DIR/tmp;
  fastcgi_temp_path $DIR/tmp;
  uwsgi_temp_path $DIR/tmp;
  scgi_temp_path $DIR/tmp;
CONF
    cat
    echo "}"
  } >"$DIR/nginx.conf"
  local place=()
  if [ -n "${SERVER_CPUS:-}" ]; then
    place=(taskset -c "$SERVER_CPUS")
    echo "# nginx held to CPUs $SERVER_CPUS"
  fi
  "${place[@]}" nginx -p "$DIR" -c "$DIR/nginx.conf" -e "$DIR/error.log" &
  NGINX_PID=$!
}

# Waits (up to 5 seconds) until curl succeeds on the URL; extra curl arguments go first.
nginx_wait() {
  local url=${*: -1}
  local args=("${@:1:$#-1}")
  for _ in $(seq 100); do curl -sf -o /dev/null "${args[@]}" "$url" && return 0; sleep 0.05; done
  return 0
}

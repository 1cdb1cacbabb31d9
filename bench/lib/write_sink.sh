# The upload sink the write benchmarks share (bench/write_stream/run.sh, bench/python/run_write.sh);
# sourced after nginx.sh and tls.sh, with DIR made (nginx_scratch) and a certificate (tls_make):
#
#   write_sink_start PART_CRC PUT_CRC COMPLETE_CRC    # PORT (HTTP) and TLS_PORT (HTTPS)
#
# nginx reads every body in full, discards it and answers each upload request with the headers
# a write stream checks: the benchmarks write objects whose parts all have the same bytes, so
# the part, single put and completion CRC-64 answers are the fixed values given.
# The nginx maps of a sink (http level): $kind, the upload request's kind by method and query
# (create: POST ?uploads, completion: POST ?uploadId=, part: PUT ?partNumber=, single put: PUT,
# abort: DELETE), and $crc, the CRC-64 answered for it (PART_CRC PUT_CRC COMPLETE_CRC).
write_sink_maps() {
  cat <<MAPS
  map "\$request_method:\$args" \$kind {
    "~^POST:uploads" create;
    "~^POST:.*uploadId=" complete;
    "~^PUT:.*partNumber=" part;
    "~^PUT:" put;
    "~^DELETE:" abort;
    default other;
  }
  map \$kind \$crc {
    part $1;
    put $2;
    complete $3;
    default "";
  }
MAPS
}

write_sink_start() {
  PORT=$(free_port)
  TLS_PORT=$(free_port "$PORT")
  nginx_start 4 <<CONF
  client_max_body_size 0;
  default_type application/json;
  $(write_sink_maps "$1" "$2" "$3")
  # 8 MiB parts are held in memory while nginx reads them, never written to the temp path.
  client_body_buffer_size 16m;
  server {
    listen 127.0.0.1:$PORT default_server reuseport;
    listen 127.0.0.1:$TLS_PORT ssl default_server reuseport;
    $(tls_nginx)
    # Every body is read to its end before the answer (the stream checks the CRC-64 of what it
    # sent, so an early answer would cut the upload short): the mirror reads it in full, the
    # static handler then refuses the method, and the refusal becomes the upload answer.
    location / {
      mirror /__read_body;
      mirror_request_body on;
      error_page 403 404 405 = @answer;
    }
    location = /__read_body {
      internal;
      return 204;
    }
    location @answer {
      add_header ETag "\"bench-etag\"" always;
      add_header x-qel-hash-crc64ecma \$crc always;
      if (\$kind = create) { return 200 '{"Bucket":"bkt","Key":"k","UploadId":"bench-upload"}'; }
      if (\$kind = complete) { return 200 '{"Bucket":"bkt","Key":"k","ETag":"bench-etag","Location":"http://bkt/k"}'; }
      if (\$kind = abort) { return 204; }
      return 200 '';
    }
  }
CONF
  nginx_wait -X PUT --data-binary x "http://127.0.0.1:$PORT/probe"
  nginx_wait --cacert "$TLS_CA" -X PUT --data-binary x "https://127.0.0.1:$TLS_PORT/probe"
}

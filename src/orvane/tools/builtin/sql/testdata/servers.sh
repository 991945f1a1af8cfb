#!/usr/bin/env bash
# Starts and stops the throwaway PostgreSQL and MariaDB servers of the SQL tool tests.
#
#   servers.sh start STATE_DIR    both servers on 127.0.0.1, each on a free port, data in a
#                                 fresh folder under /tmp; STATE_DIR/env tells the tests
#                                 where (PG_PORT, MY_PORT, MY_SOCKET, DATA)
#   servers.sh stop STATE_DIR     stops both and removes their data
#
# Both servers refuse to run as root, so under root (CI) they run as the unprivileged
# user pelto-db, created here when missing. A server that cannot start fails the script.
set -euo pipefail

cmd="${1:?usage: servers.sh start|stop STATE_DIR}"
state="${2:?usage: servers.sh start|stop STATE_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
pgbin=/usr/lib/postgresql/15/bin
db_user=pelto-db

as_db() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$db_user" -- "$@"
  else
    "$@"
  fi
}

stop() {
  [ -f "$state/env" ] || return 0
  # shellcheck disable=SC1091
  . "$state/env"
  if [ -n "${DATA:-}" ] && [ -d "$DATA" ]; then
    if [ -f "$DATA/pg/postmaster.pid" ]; then
      as_db "$pgbin/pg_ctl" -D "$DATA/pg" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    if [ -f "$DATA/my.pid" ]; then
      pid="$(cat "$DATA/my.pid")"
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -rf "$DATA"
  fi
  rm -f "$state/env"
}

# A port nothing listens on now. Another program may still take it before the server
# binds it; the server's start then picks another port (write_env, below).
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "servers.sh: no free port found" >&2
  return 1
}

write_env() {
  cat >"$state/env" <<EOF
PG_PORT=$pg_port
MY_PORT=$my_port
MY_SOCKET=$data/my.sock
DATA=$data
EOF
}

fail() {
  echo "servers.sh: $1" >&2
  for log in "$data/pg.log" "$data/my.err"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

start() {
  stop
  mkdir -p "$state"
  if [ "$(id -u)" -eq 0 ] && ! id "$db_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$db_user"
  fi
  data="$(mktemp -d /tmp/pelto-sql.XXXXXX)"
  chmod 755 "$data"
  [ "$(id -u)" -eq 0 ] && chown "$db_user" "$data"
  pg_port="$(free_port)"
  my_port="$(free_port)"
  while [ "$my_port" = "$pg_port" ]; do my_port="$(free_port)"; done
  write_env

  # PostgreSQL: local connections trusted (the fixture loader), TCP by password.
  as_db "$pgbin/initdb" -D "$data/pg" -U postgres -A trust -E UTF8 --locale=C --no-sync >"$data/initdb.log" 2>&1 ||
    fail "initdb failed: $(tail -n 5 "$data/initdb.log")"
  cat >"$data/pg/pg_hba.conf" <<'EOF'
local all all trust
host all all 127.0.0.1/32 scram-sha-256
EOF
  local tries
  for tries in 1 2 3 4 5; do
    if as_db "$pgbin/pg_ctl" -D "$data/pg" -l "$data/pg.log" -w -t 60 -o \
      "-p $pg_port -c listen_addresses=127.0.0.1 -k $data -c fsync=off -c full_page_writes=off -c synchronous_commit=off" \
      start >/dev/null; then
      break
    fi
    grep -q "could not bind" "$data/pg.log" 2>/dev/null && [ "$tries" -lt 5 ] || fail "PostgreSQL did not start"
    pg_port="$(free_port)"
    while [ "$my_port" = "$pg_port" ]; do pg_port="$(free_port)"; done
    write_env
  done
  as_db "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$data" -p "$pg_port" -U postgres -d postgres \
    <"$here/postgres.sql" >/dev/null || fail "PostgreSQL fixture data failed to load"

  # MariaDB: root by socket without a password (the fixture loader), test users over both.
  as_db mariadb-install-db --no-defaults --datadir="$data/my" --auth-root-authentication-method=normal \
    --skip-test-db --skip-name-resolve >"$data/install-db.log" 2>&1 ||
    fail "mariadb-install-db failed: $(tail -n 5 "$data/install-db.log")"
  for tries in 1 2 3 4 5; do
    setsid bash -c "$(declare -f as_db); db_user=$db_user; as_db mariadbd --no-defaults --datadir='$data/my' \
      --port=$my_port --bind-address=127.0.0.1 --socket='$data/my.sock' --pid-file='$data/my.pid' \
      --log-error='$data/my.err' --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size=16M \
      --innodb-flush-log-at-trx-commit=0 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 300); do
      if mariadb-admin --no-defaults -uroot -S "$data/my.sock" ping >/dev/null 2>&1; then break; fi
      # A lost race for the port ends the server at once: try another port.
      grep -q "Address already in use" "$data/my.err" 2>/dev/null && break
      sleep 0.1
    done
    mariadb-admin --no-defaults -uroot -S "$data/my.sock" ping >/dev/null 2>&1 && break
    grep -q "Address already in use" "$data/my.err" 2>/dev/null && [ "$tries" -lt 5 ] || fail "MariaDB did not start"
    for _ in $(seq 100); do pgrep -f -- "--datadir=$data/my" >/dev/null || break; sleep 0.1; done
    mv "$data/my.err" "$data/my.err.$tries"
    my_port="$(free_port)"
    while [ "$my_port" = "$pg_port" ]; do my_port="$(free_port)"; done
    write_env
  done
  mariadb --no-defaults --default-character-set=utf8mb4 -uroot -S "$data/my.sock" <"$here/mysql.sql" || fail "MariaDB fixture data failed to load"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: servers.sh start|stop STATE_DIR" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# A throw-away OpenSSH server for the tests, from Debian's packages, on a
# loopback port with host keys of its own under $ORVALIS_TEST_RUN_DIR/sshd.
# It admits one test account (created idempotently) by password and by key;
# that account may run commands as `nobody` through sudo, with its password.
# Needs root (sshd switches users and reads the shadow file).
#   start: prints ORVALIS_TEST_SSH_HOST, _PORT, _USER, _PASSWORD, _KEY_FILE
#          (unencrypted OpenSSH key), _ENC_KEY_FILE and _KEY_PASSPHRASE (the
#          same account's second key, encrypted), _PKCS8_KEY_FILE (a third
#          key, Ed25519 in PKCS#8 PEM form), _HOST_KEYS_FILE (the
#          server's public host keys, one known_hosts-style "type base64"
#          line each)
#   stop:  stops the server; never fails
set -uo pipefail

RUN_ROOT="${ORVALIS_TEST_RUN_DIR:-/tmp/orvalis-test-services}"
STATE="$RUN_ROOT/sshd"
TEST_USER=orvalis-ssh-test
SUDOERS_FILE=/etc/sudoers.d/orvalis-ssh-test

die() { echo "sshd.sh: $*" >&2; exit 1; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    port_in_use "$p" || { echo "$p"; return; }
  done
  die "no free loopback port found"
}

print_keys() {
  echo "ORVALIS_TEST_SSH_HOST=127.0.0.1"
  echo "ORVALIS_TEST_SSH_PORT=$(cat "$STATE/port")"
  echo "ORVALIS_TEST_SSH_USER=$TEST_USER"
  echo "ORVALIS_TEST_SSH_PASSWORD=$(cat "$STATE/password")"
  echo "ORVALIS_TEST_SSH_KEY_FILE=$STATE/id_ed25519"
  echo "ORVALIS_TEST_SSH_ENC_KEY_FILE=$STATE/id_ed25519_enc"
  echo "ORVALIS_TEST_SSH_KEY_PASSPHRASE=$(cat "$STATE/passphrase")"
  echo "ORVALIS_TEST_SSH_PKCS8_KEY_FILE=$STATE/id_ed25519_pkcs8.pem"
  echo "ORVALIS_TEST_SSH_HOST_KEYS_FILE=$STATE/host_keys.pub"
}

running() {
  [ -f "$STATE/sshd.pid" ] && kill -0 "$(cat "$STATE/sshd.pid")" 2>/dev/null
}

random_text() { head -c 18 /dev/urandom | base64 | tr '+/' 'xy'; }

# Keys are made once per state directory; a fresh directory gets fresh ones.
# The account is the machine's, so its password is too: it is made once and
# kept beside the account, and every state directory (several checkouts may
# test at once) copies it instead of resetting it under the others' feet.
PASSWORD_FILE=/etc/orvalis-ssh-test.password
make_state() {
  mkdir -p "$STATE"
  chmod 0755 "$STATE"
  [ -s "$PASSWORD_FILE" ] || (umask 077; random_text >"$PASSWORD_FILE")
  (umask 077; cp "$PASSWORD_FILE" "$STATE/password")
  [ -f "$STATE/passphrase" ] || (umask 077; random_text >"$STATE/passphrase")
  [ -f "$STATE/ssh_host_ed25519_key" ] || ssh-keygen -q -t ed25519 -N '' -C '' -f "$STATE/ssh_host_ed25519_key" || die "host key"
  [ -f "$STATE/ssh_host_ecdsa_key" ] || ssh-keygen -q -t ecdsa -b 256 -N '' -C '' -f "$STATE/ssh_host_ecdsa_key" || die "host key"
  [ -f "$STATE/id_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C '' -f "$STATE/id_ed25519" || die "client key"
  [ -f "$STATE/id_ed25519_enc" ] || ssh-keygen -q -t ed25519 -N "$(cat "$STATE/passphrase")" -C '' -f "$STATE/id_ed25519_enc" || die "client key"
  if [ ! -f "$STATE/id_ed25519_pkcs8.pem" ]; then
    (umask 077; openssl genpkey -algorithm ed25519 -out "$STATE/id_ed25519_pkcs8.pem") || die "pkcs8 key"
  fi
  # ssh-keygen cannot read PKCS#8 Ed25519 keys: the public line is built
  # from the raw key (wire form: string "ssh-ed25519", string key).
  if [ ! -f "$STATE/id_ed25519_pkcs8.pem.pub" ]; then
    local b64
    b64=$({ printf '\000\000\000\013ssh-ed25519\000\000\000\040'
            openssl pkey -in "$STATE/id_ed25519_pkcs8.pem" -pubout -outform DER | tail -c 32; } | base64 -w0)
    echo "ssh-ed25519 $b64" >"$STATE/id_ed25519_pkcs8.pem.pub"
  fi
  cut -d' ' -f1,2 "$STATE/ssh_host_ed25519_key.pub" "$STATE/ssh_host_ecdsa_key.pub" >"$STATE/host_keys.pub"
  [ -f "$STATE/port" ] || pick_port >"$STATE/port"
}

ensure_account() {
  if ! id -u "$TEST_USER" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/sh "$TEST_USER" || die "useradd $TEST_USER"
  fi
  # The same password every time, so a run in progress never sees it change.
  echo "$TEST_USER:$(cat "$STATE/password")" | chpasswd || die "chpasswd"
  local home
  home=$(getent passwd "$TEST_USER" | cut -d: -f6)
  install -d -m 0700 -o "$TEST_USER" -g "$TEST_USER" "$home/.ssh"
  # Keys are added, never replaced: another checkout's keys stay valid.
  local keys="$home/.ssh/authorized_keys" key
  touch "$keys"
  for key in "$STATE/id_ed25519.pub" "$STATE/id_ed25519_enc.pub" "$STATE/id_ed25519_pkcs8.pem.pub"; do
    grep -qxF "$(cut -d' ' -f1,2 "$key")" <(cut -d' ' -f1,2 "$keys") || cut -d' ' -f1,2 "$key" >>"$keys"
  done
  chown "$TEST_USER:$TEST_USER" "$home/.ssh/authorized_keys"
  chmod 0600 "$home/.ssh/authorized_keys"
  # sudo as `nobody` only, and only with the account's password.
  local rule="$STATE/sudoers"
  printf 'Defaults:%s lecture=never\n%s ALL=(nobody) ALL\n' "$TEST_USER" "$TEST_USER" >"$rule"
  if ! cmp -s "$rule" "$SUDOERS_FILE" 2>/dev/null; then
    visudo -cqf "$rule" >/dev/null || die "sudoers rule rejected"
    install -m 0440 -o root -g root "$rule" "$SUDOERS_FILE"
  fi
}

write_config() {
  cat >"$STATE/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $(cat "$STATE/port")
HostKey $STATE/ssh_host_ed25519_key
HostKey $STATE/ssh_host_ecdsa_key
PidFile $STATE/sshd.pid
AllowUsers $TEST_USER
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
AuthorizedKeysFile .ssh/authorized_keys
AcceptEnv ORVALIS_TEST_*
PrintMotd no
MaxStartups 100:30:200
MaxSessions 100
LogLevel VERBOSE
CONF
}

start() {
  [ "$(id -u)" -eq 0 ] || die "needs root"
  [ -x /usr/sbin/sshd ] || die "sshd not found (install openssh-server)"
  make_state
  ensure_account
  if running; then
    print_keys
    return 0
  fi
  port_in_use "$(cat "$STATE/port")" && pick_port >"$STATE/port"
  write_config
  mkdir -p /run/sshd
  chmod 0755 /run/sshd
  /usr/sbin/sshd -t -f "$STATE/sshd_config" 2>"$STATE/check.log" || { cat "$STATE/check.log" >&2; exit 1; }
  /usr/sbin/sshd -f "$STATE/sshd_config" -E "$STATE/sshd.log" || { cat "$STATE/sshd.log" >&2; exit 1; }
  for _ in $(seq 1 100); do
    port_in_use "$(cat "$STATE/port")" && { print_keys; return 0; }
    sleep 0.1
  done
  cat "$STATE/sshd.log" >&2
  die "sshd did not start"
}

stop() {
  running || return 0
  kill "$(cat "$STATE/sshd.pid")" 2>/dev/null || true
  for _ in $(seq 1 50); do
    running || break
    sleep 0.1
  done
  rm -f "$STATE/sshd.pid"
}

case "${1:-}" in
  start) start ;;
  stop) stop; exit 0 ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac

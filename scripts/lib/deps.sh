# shellcheck shell=bash
# Debian package helpers for the build, the tests and the demo.
#
#   . scripts/lib/deps.sh
#   ensure_packages inn2 suck ...   # installs whatever is missing, quiet otherwise
#   ensure_no_system_innd           # 0 if no system-wide innd runs, else 1 + a note
#
# Run directly (scripts/lib/deps.sh PKG...) it does ensure_packages PKG...
#
# Works unattended (CI with no terminal on stdin) and may run from several
# test processes at once: installs are serialised with a lock file.

# One `apt-get update` per shell is enough.
_DEPS_APT_UPDATED=${_DEPS_APT_UPDATED:-}

_deps_installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# apt and dpkg must never wait for an answer on a terminal that is not there
# (callers also give them /dev/null as stdin).
_deps_root() {
    local envs=(DEBIAN_FRONTEND=noninteractive DEBCONF_NONINTERACTIVE_SEEN=true
                APT_LISTCHANGES_FRONTEND=none NEEDRESTART_MODE=l)
    if [ "$(id -u)" -eq 0 ]; then
        env "${envs[@]}" "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo -n env "${envs[@]}" "$@"
    else
        echo "deps: need root (or sudo) to run: $*" >&2
        return 1
    fi
}

# inn2's postinst aborts when the host name has no domain part (`innconfval:
# hostname does not resolve or domain not set`). Giving inn.conf a domain is
# enough for it to finish; only an unset or empty domain is touched.
_deps_inn2_set_domain() {
    local conf=/etc/news/inn.conf
    [ -f "$conf" ] || return 0
    grep -Eq '^[[:space:]]*domain:[[:space:]]*[^[:space:]#]' "$conf" && return 0
    if grep -Eq '^[[:space:]]*domain:' "$conf"; then
        _deps_root sed -i -E 's/^[[:space:]]*domain:.*/domain:                 localdomain/' "$conf"
    else
        printf 'domain:                 localdomain\n' | _deps_root tee -a "$conf" >/dev/null
    fi
}

# Finish packages left half-configured by an earlier failed run (or by the
# inn2 postinst above), otherwise apt refuses to do anything.
_deps_finish_dpkg() {
    [ -n "$(dpkg --audit 2>/dev/null)" ] || return 0
    _deps_inn2_set_domain
    _deps_root dpkg --configure -a </dev/null >&2
}

ensure_packages() {
    local p missing=()
    for p in "$@"; do
        _deps_installed "$p" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    echo "Installing missing Debian packages: ${missing[*]}" >&2
    # The work runs in a subshell so that its traps (lock, policy-rc.d) stay
    # local and are always undone.
    (
        set -o pipefail
        lock=${TMPDIR:-/tmp}/newskit-deps.lock
        [ "$(id -u)" -eq 0 ] && [ -d /run/lock ] && lock=/run/lock/newskit-deps.lock
        exec 9>>"$lock" || exit 1
        flock -w 1800 9 || { echo "deps: timed out waiting for $lock" >&2; exit 1; }

        # Packages must not start services here: the tests run their own
        # private servers. A policy-rc.d that exists is left as it is.
        policy=/usr/sbin/policy-rc.d
        made_policy=
        trap '[ -n "$made_policy" ] && _deps_root rm -f "$policy"' EXIT
        trap 'exit 130' INT TERM HUP
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\n# temporary, from newskit deps.sh\nexit 101\n' |
                _deps_root tee "$policy" >/dev/null && _deps_root chmod 755 "$policy" &&
                made_policy=1
        fi

        _deps_finish_dpkg

        # Another process may have installed them while we waited for the lock.
        todo=()
        for p in "${missing[@]}"; do _deps_installed "$p" || todo+=("$p"); done
        [ ${#todo[@]} -eq 0 ] && exit 0

        apt_opts=(-y -q --no-install-recommends
                  -o DPkg::Lock::Timeout=600
                  -o Dpkg::Options::=--force-confdef
                  -o Dpkg::Options::=--force-confold)
        if [ -z "$_DEPS_APT_UPDATED" ]; then
            _deps_root apt-get -q -o DPkg::Lock::Timeout=600 update </dev/null >&2 || exit 1
        fi
        if ! _deps_root apt-get install "${apt_opts[@]}" "${todo[@]}" </dev/null >&2 &&
            [ -n "$(dpkg --audit 2>/dev/null)" ]; then
            # Expected once for inn2 on a host without a domain; anything still
            # broken after this is reported below.
            _deps_finish_dpkg
            _deps_root apt-get install "${apt_opts[@]}" "${todo[@]}" </dev/null >&2
        fi

        bad=()
        for p in "${todo[@]}"; do _deps_installed "$p" || bad+=("$p"); done
        if [ ${#bad[@]} -ne 0 ]; then
            echo "deps: could not install: ${bad[*]}" >&2
            exit 1
        fi
    ) || return 1
    _DEPS_APT_UPDATED=1
    # Purely informative: a system innd does not disturb the private ones.
    ensure_no_system_innd || true
    return 0
}

# The system-wide innd (from /etc/news) is never started by these scripts and
# never stopped by them either; this only reports one that is running.
ensure_no_system_innd() {
    local pidfile pid
    for pidfile in /run/news/innd.pid /var/run/news/innd.pid; do
        [ -r "$pidfile" ] || continue
        read -r pid <"$pidfile" 2>/dev/null || continue
        case $pid in '' | *[!0-9]*) continue ;; esac
        # A zombie or a reused PID is not a running innd.
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = innd ] &&
            ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null; then
            echo "deps: note: a system innd is running (PID $pid, $pidfile); it is left alone." \
                 "Stop it with 'systemctl stop inn2' or 'invoke-rc.d inn2 stop' if it is unwanted." >&2
            return 1
        fi
    done
    return 0
}

# Executed rather than sourced: install the packages named on the command line.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -u
    ensure_packages "$@"
fi

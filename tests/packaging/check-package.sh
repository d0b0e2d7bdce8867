#!/usr/bin/env bash
# Makes the Debian package in the build directory and checks what it holds: the files, the
# conffiles, the maintainer scripts, and the units through systemd-analyze where it exists.
#   check-package.sh BUILD_DIR [EXTRA_FILE...]   (extra files the package must also hold)
set -euo pipefail
build=$1
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A package directory of our own, so that a cpack run by hand never meets this one.
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/zandrel-server_*.deb)

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\.||' >"$work/files"
for f in /usr/bin/zandrel-server \
         /etc/zandrel/zandrel-server.properties \
         /etc/logrotate.d/zandrel-server \
         /etc/fail2ban/filter.d/zandrel-server.conf \
         /etc/fail2ban/jail.d/zandrel-server.conf \
         /usr/lib/systemd/system/zandrel-server.service \
         /usr/lib/systemd/system/zandrel-server@.service \
         /usr/lib/sysusers.d/zandrel-server.conf \
         /usr/lib/tmpfiles.d/zandrel-server.conf \
         /usr/share/doc/zandrel-server/README.md \
         "$@"; do
    [ -n "$f" ] || continue
    grep -qx "$f" "$work/files" || fail "the package lacks $f"
done
# Nothing of the tests, benchmarks or load tools.
if grep -E 'test|bench|load' "$work/files" | grep -v '^/usr/share/doc/'; then
    fail "the package holds test files"
fi

dpkg-deb -e "$deb" "$work/control"
diff <(sort "$work/control/conffiles") <(printf '%s\n' /etc/fail2ban/filter.d/zandrel-server.conf \
        /etc/fail2ban/jail.d/zandrel-server.conf /etc/logrotate.d/zandrel-server /etc/zandrel/zandrel-server.properties) \
    || fail "conffiles"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "no executable $script"
    sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'systemd-sysusers\|adduser' "$work/control/postinst" || fail "postinst makes no user"
grep -q '^Depends:.*libPoco' "$work/control/control" || grep -q '^Depends:.*libpoco' "$work/control/control" \
    || fail "Depends lacks the libraries: $(grep ^Depends "$work/control/control")"

dpkg-deb -x "$deb" "$work/root"
unit=$work/root/usr/lib/systemd/system
grep -qx 'Type=notify' "$unit/zandrel-server.service" || fail "the unit is not Type=notify"
grep -qx 'ExecStart=/usr/bin/zandrel-server --config=/etc/zandrel/zandrel-server.properties' \
    "$unit/zandrel-server.service" || fail "the unit's ExecStart"
grep -qx 'ExecStart=/usr/bin/zandrel-server --config=/etc/zandrel/%i.properties' \
    "$unit/zandrel-server@.service" || fail "the template's ExecStart"
grep -q '^u zandrel ' "$work/root/usr/lib/sysusers.d/zandrel-server.conf" || fail "sysusers"

if command -v systemd-analyze >/dev/null 2>&1; then
    # Verified inside the unpacked tree, so that ExecStart names a binary that exists there; the
    # system's own units (the targets the units are ordered against) and kill are added to it.
    cp -rn /lib/systemd/system/. "$unit/"
    mkdir -p "$work/root/bin"
    cp /bin/kill "$work/root/bin/kill"
    systemd-analyze verify --root="$work/root" "$unit/zandrel-server.service" \
        "$unit/zandrel-server@.service" "$unit/zandrel-server@scene.service" >"$work/verify.log" 2>&1 \
        || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
    if [ -s "$work/verify.log" ]; then
        cat "$work/verify.log" >&2
        fail "systemd-analyze verify warned"
    fi
else
    echo "systemd-analyze is not installed: the units were not verified"
fi
echo "package ok: $(basename "$deb")"

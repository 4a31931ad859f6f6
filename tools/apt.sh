# apt-get for the tools' scripts (sourced), as root on Debian: apt_update and
# apt_install wait for another apt process of the machine rather than fail.
export DEBIAN_FRONTEND=noninteractive
# The lock timeout covers dpkg's lock, which install takes, but not the
# package lists' lock of update, which apt_update waits for by itself.
apt_get=(apt-get -o DPkg::Lock::Timeout=600)
lists_lock_wait=300

apt_update() {
  local waited=0 log
  log=$(mktemp)
  until "${apt_get[@]}" update -qq 2>"$log"; do
    if ! grep -q -i 'lock' "$log" || [ "$waited" -ge "$lists_lock_wait" ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    if [ "$waited" -eq 0 ]; then
      echo "apt: another apt process holds the package lists; waiting up to $lists_lock_wait s"
    fi
    sleep 5
    waited=$((waited + 5))
  done
  rm -f "$log"
}

apt_install() {
  "${apt_get[@]}" install -y -qq --no-install-recommends "$@" >/dev/null
}

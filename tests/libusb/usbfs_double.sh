# Sourced by the libusb tests: the kernel's USB system as umockdev fakes it
# over the emulator's bus (tests/support/usbfs), for clients whose module
# reaches the tokens through the system's libusb alone.
#   start_double BRIDGE [--deny LOCATION]   starts it; sets UMOCKDEV_DIR
#   await_double EVENT LOCATION             waits for the double to show it
#                                           (add, remove, unbind, bind, allow)
#   double_events                           the events seen so far
#   allow_double LOCATION                   later plugs there are not denied
#   in_double COMMAND...                    runs a client inside it
#   stop_double
# Clients load umockdev's library after the sanitizer runtimes the test's
# environment names (LD_PRELOAD, or USBFS_SANITIZER_PRELOAD where it cannot
# be preloaded into the shell).
usbfs_preload=libumockdev-preload.so.0
if [ -n "${USBFS_SANITIZER_PRELOAD:-}" ]; then
  usbfs_preload=$USBFS_SANITIZER_PRELOAD:$usbfs_preload
elif [ -n "${LD_PRELOAD:-}" ]; then
  usbfs_preload=$LD_PRELOAD:$usbfs_preload
fi

usbfs_here=$(dirname "${BASH_SOURCE[0]}")

start_double() {
  local bridge=$1
  shift
  local tsan="${TSAN_OPTIONS:-} suppressions=$usbfs_here/usbfs-bridge.tsan-suppressions"
  coproc USBFS_BRIDGE { TSAN_OPTIONS=$tsan LD_PRELOAD=$usbfs_preload exec "$bridge" "$@"; }
  exec {usbfs_events}<&"${USBFS_BRIDGE[0]}" {usbfs_stop}>&"${USBFS_BRIDGE[1]}"
  # Only the copies stay open: closing usbfs_stop ends the bridge.
  exec {USBFS_BRIDGE[0]}<&- {USBFS_BRIDGE[1]}>&-
  local line
  if ! read -r -t 30 -u "$usbfs_events" line || [ "${line%%=*}" != UMOCKDEV_DIR ]; then
    echo "FAIL the USB double did not start within 30 s"
    exit 1
  fi
  export UMOCKDEV_DIR=${line#UMOCKDEV_DIR=}
  export VARNEX_USB_BACKEND=libusb
}

usbfs_seen=$(mktemp) || exit 1

await_double() {
  local event=$1 location=$2 line
  while read -r -t 30 -u "$usbfs_events" line; do
    echo "$line" >>"$usbfs_seen"
    case $line in "$event "*" $location") return 0 ;; esac
  done
  echo "FAIL the USB double showed no $event of $location within 30 s"
  exit 1
}

double_events() { cat "$usbfs_seen"; }

allow_double() { echo "allow $1" >&"$usbfs_stop"; }

in_double() { LD_PRELOAD=$usbfs_preload "$@"; }

stop_double() {
  [ -n "${usbfs_stop:-}" ] || return 0
  exec {usbfs_stop}>&-
  usbfs_stop=
  wait "${USBFS_BRIDGE_PID:-}" 2>/dev/null
  rm -f "$usbfs_seen"
}

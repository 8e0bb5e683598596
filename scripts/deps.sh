# Debian 12 packages, sourced by the two set-up scripts.
ZB_BUILD_PACKAGES=(build-essential cmake pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev
  libsecret-1-dev libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libgdk-pixbuf-2.0-dev
  ca-certificates)
ZB_RUN_PACKAGES=(xdg-utils desktop-file-utils gnome-keyring)
ZB_TEST_PACKAGES=(googletest libgtest-dev libgmock-dev libcpp-httplib-dev xvfb xauth dbus
  dbus-daemon dbus-x11 libglib2.0-bin gnome-keyring libsecret-tools xdotool x11-apps imagemagick
  nodejs procps psmisc clang libclang-rt-14-dev curl x11-utils gcr openbox libjemalloc2 locales)

zb_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

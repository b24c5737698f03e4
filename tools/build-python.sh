#!/usr/bin/env bash
# Builds CPython 3.13 from source and installs it into PREFIX, for Debian machines whose own
# release ships no 3.13 (bookworm has 3.11). The source comes from Debian's python3.13 source
# package in trixie, fetched through the machine's own Debian mirror: the same network path and
# the same archive signatures as every other package, no other download.
#
#   bash tools/build-python.sh PREFIX
#
# Afterwards PREFIX/bin/python3.13 runs with ssl, zlib, ctypes, bz2, lzma, sqlite3, readline and
# uuid. Running it again with that interpreter already in place does nothing. The machine's apt
# configuration is left as it was: trixie is reached through a sources file and a lists folder of
# our own, in a temporary folder that is removed at the end.
#
#   BUILD_PYTHON_SUITE   the Debian suite to take the source from (default trixie)
set -euo pipefail

readonly suite="${BUILD_PYTHON_SUITE:-trixie}"
readonly source_package="python3.13"
readonly required_modules="ssl, zlib, ctypes, bz2, lzma, sqlite3, readline, uuid"
# What the build needs beyond a C compiler: the headers of each optional module listed above.
readonly build_packages=(build-essential pkg-config dpkg-dev xz-utils
  libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev)
# Where Debian's own keyrings live; used when the mirror's entry names no keyring of its own.
readonly debian_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

log() { printf '[build-python] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

if [ $# -ne 1 ] || [ -z "$1" ]; then
  printf 'usage: %s PREFIX\n' "${0##*/}" >&2
  exit 2
fi
mkdir -p "$1" || die "cannot create the install prefix $1"
prefix=$(cd "$1" && pwd)
readonly prefix
readonly python="$prefix/bin/python3.13"

works() {
  [ -x "$1" ] && "$1" -c "import sys, $required_modules
sys.exit(sys.version_info[:2] != (3, 13))" >/dev/null 2>&1
}

if works "$python"; then
  log "$python is already installed and working; nothing to do"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
command -v apt-get >/dev/null 2>&1 || die "this script needs a Debian system with apt-get"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || die "not root and no sudo: cannot install build packages"
  sudo="sudo"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/build-python.XXXXXX")
readonly work
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'log "error: command failed (line $LINENO): $BASH_COMMAND"' ERR

# Runs a long, noisy step with its output in a log file; on failure shows the end of that log,
# since the temporary folder (and the log with it) goes away on exit.
step() {
  local name="$1"; shift
  local logfile="$work/$name.log"
  log "$name ..."
  if ! "$@" >"$logfile" 2>&1 </dev/null; then
    log "error: $name failed; last lines of its output:"
    tail -n 40 "$logfile" | sed 's/^/    /' >&2
    exit 1
  fi
}

install_missing_packages() {
  local missing=() package
  for package in "${build_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing build packages: ${missing[*]}"
  step "apt-get-update-system" $sudo apt-get update
  step "apt-get-install" $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# Prints one line "URI<TAB>SUITES<TAB>COMPONENTS<TAB>SIGNED-BY" for every enabled binary or source
# entry in the machine's apt sources, in both the one-line and the deb822 format.
list_apt_entries() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$file" ] || continue
    awk '
      { sub(/#.*/, "") }
      $1 != "deb" && $1 != "deb-src" { next }
      {
        line = $0; signed = ""
        sub(/^[ \t]*deb(-src)?[ \t]+/, "", line)
        if (line ~ /^\[/) {
          options = substr(line, 2, index(line, "]") - 2)
          line = substr(line, index(line, "]") + 1)
          n = split(options, parts, /[ \t]+/)
          for (i = 1; i <= n; i++) if (parts[i] ~ /^signed-by=/) signed = substr(parts[i], 11)
        }
        n = split(line, f, /[ \t]+/)
        k = 0; for (i = 1; i <= n; i++) if (f[i] != "") g[++k] = f[i]
        if (k < 3) next
        components = g[3]; for (i = 4; i <= k; i++) components = components " " g[i]
        printf "%s\t%s\t%s\t%s\n", g[1], g[2], components, signed
      }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -r "$file" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb(-src)?( |$)/ && tolower(enabled) != "no" && uris != "") {
          n = split(uris, u, / +/)
          for (i = 1; i <= n; i++) if (u[i] != "") printf "%s\t%s\t%s\t%s\n", u[i], suites, components, signed
        }
        types = uris = suites = components = signed = enabled = ""; key = ""
      }
      function value(line) { sub(/^[^:]*:[ \t]*/, "", line); sub(/[ \t]+$/, "", line); return line }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { # a continuation line: only URIs, Suites and Components can usefully go on
        line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line)
        if (key == "uris") uris = uris " " line
        else if (key == "suites") suites = suites " " line
        else if (key == "components") components = components " " line
        next
      }
      {
        key = tolower(substr($0, 1, index($0, ":") - 1))
        if (key == "types") types = value($0)
        else if (key == "uris") uris = value($0)
        else if (key == "suites") suites = value($0)
        else if (key == "components") components = value($0)
        else if (key == "signed-by") signed = value($0)
        else if (key == "enabled") enabled = value($0)
      }
      END { flush() }' "$file"
  done
}

# The main Debian archive among the machine's sources: an entry for a release suite (this
# machine's codename or the one we fetch from) with component main, not a security archive. The
# first such entry wins, the order apt itself reads them in.
find_debian_mirror() {
  local codename uri suites components signed s
  codename=$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")
  while IFS=$'\t' read -r uri suites components signed; do
    case "$uri" in http://*|https://*|mirror+http://*|mirror+https://*) ;; *) continue ;; esac
    case "$uri" in *security*) continue ;; esac
    case " $components " in *" main "*) ;; *) continue ;; esac
    for s in $suites; do
      if [ "$s" = "$suite" ] || { [ -n "$codename" ] && [ "$s" = "$codename" ]; }; then
        printf '%s\t%s\n' "${uri%/}" "$signed"
        return 0
      fi
    done
  done < <(list_apt_entries)
  return 1
}

# apt options that put every list, cache and sources file in our own folder, so that nothing the
# machine's apt knows about changes.
apt_private=()
private_apt() {
  apt-get "${apt_private[@]}" "$@"
}

# Fetches the trixie Sources index through our private sources file signed by KEYRING; fails when
# the index cannot be fetched or its signature cannot be checked.
update_private_lists() {
  local keyring="$1" line
  line="deb-src [signed-by=$keyring] $mirror $suite main"
  printf '%s\n' "$line" >"$work/apt/sources.list"
  rm -rf "$work/apt/lists"
  mkdir -p "$work/apt/lists/partial"
  # apt downloads as the unprivileged _apt user when it runs as root; let it write there.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work/apt/lists/partial"; fi
  # apt-get update exits 0 after some fetch failures; the fetched index is what counts.
  apt-get "${apt_private[@]}" update >"$work/apt-update.log" 2>&1 </dev/null || true
  if grep -qE '(NO_PUBKEY|not signed|EXPKEYSIG|BADSIG|signatures (couldn|were invalid))' \
      "$work/apt-update.log"; then
    return 1
  fi
  compgen -G "$work/apt/lists/*_${suite}_*Sources*" >/dev/null
}

# --- build dependencies ----------------------------------------------------------------------
install_missing_packages

# --- the Debian mirror and a private apt view of trixie --------------------------------------
mirror_entry=$(find_debian_mirror) || die "no main Debian archive found in /etc/apt/sources.list or \
/etc/apt/sources.list.d (looked for an http(s) entry with suite $suite or this release's codename \
and component main)"
mirror=${mirror_entry%%$'\t'*}
entry_keyring=${mirror_entry#*$'\t'}
log "Debian mirror: $mirror (from the machine's apt sources)"

mkdir -p "$work/apt"
chmod 755 "$work"
apt_private=(
  -o "Dir::Etc::sourcelist=$work/apt/sources.list"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$work/apt/lists"
  # No binary cache: it would be written to the machine's /var/cache/apt from our lists.
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
  -o "APT::Get::List-Cleanup=0"
)

# The keyring that vouches for trixie: the mirror entry's own when it names a file, else Debian's.
keyring=""
case "$entry_keyring" in /*) [ -r "$entry_keyring" ] && keyring="$entry_keyring" ;; esac
if [ -z "$keyring" ] && [ -r "$debian_keyring" ]; then keyring="$debian_keyring"; fi
[ -n "$keyring" ] || die "no Debian archive keyring found ($debian_keyring is missing); \
install the debian-archive-keyring package"

log "fetching the $suite source index (signature checked with $keyring)"
if ! update_private_lists "$keyring"; then
  # A bookworm whose debian-archive-keyring predates the trixie keys cannot check trixie's
  # signature. Bookworm's own updates carry a keyring that can; take that package's keyring file
  # into our folder instead of upgrading the machine's (which would also rewrite /etc/apt).
  if grep -qE 'NO_PUBKEY|not signed' "$work/apt-update.log"; then
    log "the installed keyring cannot check $suite's signature; trying the newest debian-archive-keyring of this release"
    mkdir -p "$work/keyring"
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work/keyring"; fi
    step "apt-get-update-system" $sudo apt-get update
    (cd "$work/keyring" && apt-get download debian-archive-keyring) >"$work/keyring.log" 2>&1 \
      || { cat "$work/keyring.log" >&2; die "could not download debian-archive-keyring"; }
    dpkg-deb -x "$work"/keyring/debian-archive-keyring_*.deb "$work/keyring/root"
    keyring="$work/keyring/root${debian_keyring}"
    [ -r "$keyring" ] || die "the downloaded debian-archive-keyring has no ${debian_keyring##*/}"
    if ! update_private_lists "$keyring"; then
      sed 's/^/    /' "$work/apt-update.log" >&2
      die "cannot fetch a signature-checked $suite source index from $mirror (output above); \
the newest debian-archive-keyring of this release does not hold a key for $suite either"
    fi
  else
    sed 's/^/    /' "$work/apt-update.log" >&2
    die "cannot fetch the $suite source index from $mirror (apt output above)"
  fi
fi

# --- the source ------------------------------------------------------------------------------
# --download-only: apt checks the .dsc, .orig and .debian files against the hashes in the signed
# index; unpacking is ours, since only the upstream tarball is built (Debian's patches adapt
# CPython to Debian's own layout, which a private prefix does not want).
mkdir -p "$work/source"
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work/source"; fi
log "downloading the $source_package source package from $suite"
(cd "$work/source" && step "apt-get-source" private_apt source --download-only "$source_package")
orig=$(compgen -G "$work/source/${source_package}_*.orig.tar.*" | head -n 1) \
  || die "apt-get source brought no upstream tarball (${source_package}_*.orig.tar.*)"
log "upstream tarball: ${orig##*/}"

mkdir -p "$work/build"
step "unpack" tar -xf "$orig" -C "$work/build" --strip-components=1
[ -x "$work/build/configure" ] || die "${orig##*/} holds no configure script"

# --- build and install -----------------------------------------------------------------------
cd "$work/build"
started=$SECONDS
step "configure" ./configure --prefix="$prefix" --with-ensurepip=install
step "make" make -j2
# Checked before installing, so a build that lost a module never lands in PREFIX.
if ! ./python -c "import $required_modules" >"$work/check.log" 2>&1; then
  cat "$work/check.log" >&2
  grep -A 20 'necessary bits to build these optional modules were not found' "$work/make.log" >&2 || true
  die "the built interpreter lacks one of: $required_modules"
fi
step "make-install" make install
log "built and installed in $(( SECONDS - started )) s"

works "$python" || die "$python was installed but does not import $required_modules"
log "installed $("$python" -c 'import sys; print(sys.version.split()[0])') at $python"

#!/usr/bin/env bash
# Builds the static libraries of the Windows build (x86_64 mingw-w64, posix threads) from
# Debian's own source packages into one prefix, and prints that prefix's folder on stdout
# (progress goes to stderr):
#
#   prefix="$(scripts/windows-deps.sh)"
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZEMTALLY_WINDOWS_PREFIX="$prefix" ...
#
# The prefix holds SQLite, PCRE2 (8-bit, JIT), libjpeg-turbo, libpng, utf8proc, zlib (from
# Debian's mingw package), the toml++ and nlohmann/json headers, their pkg-config files
# (static: -DPCRE2_STATIC and -DUTF8PROC_STATIC included) and CMake package files. VERSIONS in
# it names what was built.
#
# The prefix is $ZEMTALLY_WINDOWS_DEPS_CACHE/win64-HASH (default ~/.cache/zemtally): outside
# any build folder, so a fresh build folder or another checkout reuses it, and keyed by the
# source versions apt offers, the compiler and this recipe, so a new version builds a new
# prefix beside the old one. With the prefix in place the script only prints it.
# ZEMTALLY_WINDOWS_PREFIX names the prefix's folder outright instead.
#
# Needs a deb-src entry for this Debian release; when there is none, one is added in a file of
# its own under /etc/apt/sources.list.d (as root, through sudo otherwise).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

cc="x86_64-w64-mingw32-gcc-posix"
cxx="x86_64-w64-mingw32-g++-posix"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs="$(nproc)"
[ "$jobs" -gt 2 ] || jobs=2
generator=(-G "Unix Makefiles")
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

# Debian source package, and the library's name in messages.
sources=(sqlite3 pcre2 libjpeg-turbo libpng1.6 utf8proc)

need() {
  command -v "$1" >/dev/null || die "$1 not found (Debian package $2; run scripts/setup.sh)"
}
need "$cc" gcc-mingw-w64-x86-64-posix
need "$cxx" g++-mingw-w64-x86-64-posix
need cmake cmake
need nasm nasm
need dpkg-source dpkg-dev
need make build-essential
need gcc build-essential
need tclsh tcl
need python3 python3
[ -f /usr/x86_64-w64-mingw32/lib/libz.a ] || die "mingw zlib not found (Debian package libz-mingw-w64-dev; run scripts/setup.sh)"
[ -d /usr/include/toml++ ] || die "toml++ headers not found (Debian package libtomlplusplus-dev)"
[ -d /usr/include/nlohmann ] || die "nlohmann/json headers not found (Debian package nlohmann-json3-dev)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The versions of a source package that apt's deb-src lists offer, newest first.
source_versions() {
  local v sorted=() i
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -u); do
    i=${#sorted[@]}
    while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i-1]}" lt "$v"; do
      sorted[i]="${sorted[i-1]}"
      i=$((i - 1))
    done
    sorted[i]="$v"
  done
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

# Adds deb-src entries mirroring this release's deb entries (one-line or deb822 files), in a
# file of their own.
add_deb_src() {
  local file=/etc/apt/sources.list.d/zemtally-deb-src.sources
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release: add a deb-src entry by hand"
  local text
  text="$(CODENAME="$codename" python3 - <<'EOF'
import glob, os, re
codename = os.environ["CODENAME"]
stanzas = []
def ours(suite):
    return suite == codename or suite.startswith(codename + "-")
# One-line entries: deb [options] URI suite components...
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        line = line.split("#", 1)[0].strip()
        m = re.match(r"deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)", line)
        if not m or not ours(m.group(3)):
            continue
        opts = dict(o.split("=", 1) for o in (m.group(1) or "").strip("[] \t").split() if "=" in o)
        s = {"Types": "deb-src", "URIs": m.group(2), "Suites": m.group(3), "Components": m.group(4)}
        if "signed-by" in opts:
            s["Signed-By"] = opts["signed-by"]
        stanzas.append(s)
# deb822 entries.
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    try:
        text = open(path).read()
    except OSError:
        continue
    for block in re.split(r"\n\s*\n", text):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            k, v = line.split(":", 1)
            fields[k.strip()] = v.strip()
        if "deb" not in fields.get("Types", "").split() or fields.get("Enabled", "yes") == "no":
            continue
        suites = [x for x in fields.get("Suites", "").split() if ours(x)]
        if not suites or "URIs" not in fields:
            continue
        s = {"Types": "deb-src", "URIs": fields["URIs"], "Suites": " ".join(suites),
             "Components": fields.get("Components", "main")}
        if "Signed-By" in fields and "\n" not in fields["Signed-By"]:
            s["Signed-By"] = fields["Signed-By"]
        stanzas.append(s)
print("\n\n".join("\n".join(f"{k}: {v}" for k, v in s.items()) for s in stanzas))
EOF
)"
  [ -n "$text" ] || die "no deb entry for $codename found in /etc/apt: add a deb-src entry by hand"
  say "adding deb-src entries in $file"
  printf '# Debian source packages (scripts/windows-deps.sh builds the Windows libraries from them)\n%s\n' \
    "$text" | as_root tee "$file" >/dev/null
}

# apt's source lists: configured and downloaded.
if [ -z "$(source_versions sqlite3)" ]; then
  if ! apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
    add_deb_src
  fi
  say "apt-get update (source lists)"
  as_root apt-get update -qq >&2
fi

declare -A offered
for pkg in "${sources[@]}"; do
  offered[$pkg]="$(source_versions "$pkg")"
  [ -n "${offered[$pkg]}" ] || die "apt offers no source package $pkg: is a deb-src entry for this release enabled?"
done

# What the prefix depends on: the offered versions, the header and zlib packages, the
# compiler, this recipe and the toolchain file.
key_text="$(
  for pkg in "${sources[@]}"; do echo "$pkg ${offered[$pkg]//$'\n'/ }"; done
  dpkg-query -W libz-mingw-w64-dev libtomlplusplus-dev nlohmann-json3-dev 2>/dev/null
  "$cc" --version | head -1
  cat "$root/scripts/windows-deps.sh" "$toolchain"
)"
key="$(printf '%s' "$key_text" | sha256sum | cut -c1-16)"
cache="${ZEMTALLY_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zemtally}"
prefix="${ZEMTALLY_WINDOWS_PREFIX:-$cache/win64-$key}"

in_place() {
  if [ -f "$prefix/VERSIONS" ] && [ "$(cat "$prefix/.key" 2>/dev/null)" = "$key" ]; then
    say "prefix in place: $prefix"
    echo "$prefix"
    exit 0
  fi
}
in_place

mkdir -p "$cache" "$(dirname "$prefix")"
# One build at a time (two build folders may ask at once); the other then finds it done.
exec 9>"$cache/.build.lock"
if ! flock -n 9; then
  say "waiting for another run building the prefix"
  flock 9
fi
in_place
# Left by a run that was killed outright (any other run ends with its folder removed).
rm -rf "$(dirname "$prefix")"/.win64-build.*
downloads="$cache/sources"
mkdir -p "$downloads"
work="$(mktemp -d "$(dirname "$prefix")/.win64-build.XXXXXX")"
sqlite_pid=""
trap 'if [ -n "$sqlite_pid" ]; then kill -- "-$sqlite_pid" 2>/dev/null; wait; fi; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Relative paths a build takes for absolute ones land here, not in the caller's folder.
cd "$work"
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib/pkgconfig" "$stage/share/pkgconfig"
total_start=$SECONDS
say "building the static Windows libraries into $prefix (a few minutes)"

# Fetches and unpacks a source package: the newest offered version that downloads (a security
# update's .dsc may be listed before the archive holds it). Sets $src_dir and $src_version.
fetch() {
  local pkg="$1" version dsc reason log="$work/$pkg-fetch.log"
  src_dir="" src_version=""
  for version in ${offered[$pkg]}; do
    dsc="$downloads/${pkg}_${version#*:}.dsc"
    if [ ! -f "$dsc" ]; then
      # apt's download user cannot write into a private folder: download as ourselves.
      if ! (cd "$downloads" && apt-get source --download-only -qq -o APT::Sandbox::User="$(id -un)" \
            "$pkg=$version") >"$log" 2>&1; then
        reason="$(grep -m1 -o '[0-9][0-9][0-9] \+Not Found' "$log" || grep -m1 '^E:' "$log" || echo "apt failed")"
        say "$pkg $version: not downloadable (${reason//  / }), trying an older version"
        rm -f "$dsc"
        continue
      fi
    fi
    src_dir="$work/src/$pkg"
    mkdir -p "$work/src"
    dpkg-source --no-check -q -x "$dsc" "$src_dir" >"$log" 2>&1 || { cat "$log" >&2; die "$pkg $version: dpkg-source failed"; }
    src_version="$version"
    echo "$pkg $version" >>"$stage/VERSIONS.part"
    return 0
  done
  die "no offered version of $pkg downloads (${offered[$pkg]//$'\n'/ })"
}

# Runs a build step with its output in a log, shown only when it fails.
step() {
  local log="$1"; shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $* (log above)"
  fi
}

cmake_build() {
  local name="$1" src="$2"; shift 2
  local bld="$work/build/$name" log="$work/$name.log"
  step "$log" nice cmake -S "$src" -B "$bld" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZEMTALLY_WINDOWS_PREFIX="$stage" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR:PATH=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  step "$log" nice cmake --build "$bld" --parallel "$jobs"
  step "$log" cmake --install "$bld"
}

lib_start=0
begin() { lib_start=$SECONDS; say "$1 ..."; }
done_lib() { say "$1 $src_version built in $((SECONDS - lib_start)) s"; }

# zlib: Debian's own mingw build, copied in so the prefix is complete on its own.
begin zlib
zver="$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
cp /usr/x86_64-w64-mingw32/include/zlib.h /usr/x86_64-w64-mingw32/include/zconf.h "$stage/include/"
cp /usr/x86_64-w64-mingw32/lib/libz.a "$stage/lib/"
cat >"$stage/lib/pkgconfig/zlib.pc" <<EOF
prefix=/
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: ${zver%%[-+]*}
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
echo "zlib (libz-mingw-w64-dev) $zver" >>"$stage/VERSIONS.part"
src_version="$zver"; done_lib zlib

# SQLite: the amalgamation made by the source's own build on the host, then one compile. The
# options are those of Debian's Linux build, so both builds see the same SQLite.
begin SQLite
fetch sqlite3
log="$work/sqlite3.log"
mkdir -p "$work/build/sqlite3"
(cd "$work/build/sqlite3" && step "$log" "$src_dir/configure" --disable-tcl --disable-readline \
   --disable-shared && step "$log" nice make -j"$jobs" sqlite3.c)
# The one long compile runs beside the other libraries' builds.
step "$log" cp "$src_dir/src/sqlite3ext.h" "$work/build/sqlite3/sqlite3.h" "$stage/include/"
sqlite_version="$src_version"
sqlite_start="$(date +%s)"
# In a process group of its own, so an interrupted run stops the compiler too.
setsid nice "$cc" -O2 -fno-strict-aliasing \
  -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
  -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS \
  -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY \
  -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW \
  -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS \
  -DSQLITE_THREADSAFE=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 \
  -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB \
  -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
  -c "$work/build/sqlite3/sqlite3.c" -o "$work/build/sqlite3/sqlite3.o" >>"$log" 2>&1 &
sqlite_pid=$!
cat >"$stage/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=/
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: $(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$stage/include/sqlite3.h")
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
say "SQLite $src_version: sqlite3.c made in $((SECONDS - lib_start)) s, compiling it in the background"

begin PCRE2
fetch pcre2
cmake_build pcre2 "$src_dir" -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON \
  -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON \
  -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
  -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF \
  -DPCRE2_SUPPORT_LIBREADLINE=OFF
done_lib PCRE2

begin libjpeg-turbo
fetch libjpeg-turbo
cmake_build libjpeg-turbo "$src_dir" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
  -DWITH_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_BINDIR:PATH=bin \
  -DCMAKE_INSTALL_INCLUDEDIR:PATH=include -DCMAKE_INSTALL_DOCDIR:PATH=share/doc \
  -DCMAKE_INSTALL_MANDIR:PATH=share/man
done_lib libjpeg-turbo

begin libpng
fetch libpng1.6
cmake_build libpng "$src_dir" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON \
  -DZLIB_INCLUDE_DIR="$stage/include" -DZLIB_LIBRARY="$stage/lib/libz.a"
done_lib libpng

begin utf8proc
fetch utf8proc
cmake_build utf8proc "$src_dir" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
done_lib utf8proc

say "SQLite: waiting for its compile"
if ! wait "$sqlite_pid"; then
  sqlite_pid=""
  tail -n 40 "$log" >&2
  die "SQLite's compile failed (log above)"
fi
sqlite_pid=""
step "$log" x86_64-w64-mingw32-ar rcs "$stage/lib/libsqlite3.a" "$work/build/sqlite3/sqlite3.o"
say "SQLite $sqlite_version built (its compile took" \
  "$(($(stat -c %Y "$work/build/sqlite3/sqlite3.o") - sqlite_start)) s)"

# Header-only libraries: copied, with files of their own, so nothing points at the host's
# folders (the host's CMake files would add /usr/include to a Windows build).
begin "toml++ and nlohmann/json"
cp -r /usr/include/toml++ /usr/include/nlohmann "$stage/include/"
tver="$(dpkg-query -W -f='${Version}' libtomlplusplus-dev)"
nver="$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
tver_up="${tver%%[-+]*}"; nver_up="${nver%%[-+]*}"
cat >"$stage/share/pkgconfig/tomlplusplus.pc" <<EOF
prefix=/
includedir=\${prefix}/include

Name: tomlplusplus
Description: TOML config file parser and serializer for C++ (header-only)
Version: $tver_up
Cflags: -I\${includedir} -DTOML_HEADER_ONLY=1
EOF
cat >"$stage/share/pkgconfig/nlohmann_json.pc" <<EOF
prefix=/
includedir=\${prefix}/include

Name: nlohmann_json
Description: JSON for Modern C++
Version: $nver_up
Cflags: -I\${includedir}
EOF
mkdir -p "$stage/share/cmake/nlohmann_json" "$stage/lib/cmake/tomlplusplus"
cat >"$stage/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'EOF'
get_filename_component(_nlohmann_json_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_nlohmann_json_prefix}/include")
endif()
set(nlohmann_json_FOUND TRUE)
EOF
cat >"$stage/lib/cmake/tomlplusplus/tomlplusplusConfig.cmake" <<'EOF'
get_filename_component(_tomlplusplus_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET tomlplusplus::tomlplusplus)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_tomlplusplus_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")
endif()
set(tomlplusplus_FOUND TRUE)
EOF
for pkg in nlohmann_json:"$nver_up":share/cmake tomlplusplus:"$tver_up":lib/cmake; do
  IFS=: read -r name ver dir <<<"$pkg"
  cat >"$stage/$dir/$name/${name}ConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$ver")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
done
echo "toml++ (libtomlplusplus-dev) $tver" >>"$stage/VERSIONS.part"
echo "nlohmann/json (nlohmann-json3-dev) $nver" >>"$stage/VERSIONS.part"
src_version=""; done_lib "toml++ and nlohmann/json"

# pkg-config files: relocatable (the prefix is renamed into place) and static-only, so the
# private libraries and flags are the public ones (pkg_check_modules asks without --static).
python3 - "$stage" <<'EOF'
import glob, re, sys
stage = sys.argv[1]
drop_cflags = {"-DUTF8PROC_EXPORTS"}  # a DLL's own build flag
extra_cflags = {"libpcre2-8": "-DPCRE2_STATIC", "libpcre2-posix": "-DPCRE2_STATIC",
                "libutf8proc": "-DUTF8PROC_STATIC"}
for path in glob.glob(stage + "/lib/pkgconfig/*.pc") + glob.glob(stage + "/share/pkgconfig/*.pc"):
    name = path.rsplit("/", 1)[1][:-3]
    depth = "/../.." if "/lib/pkgconfig/" in path or "/share/pkgconfig/" in path else ""
    fields, lines = {}, []
    for line in open(path).read().splitlines():
        line = line.replace(stage, "${prefix}")
        if re.match(r"prefix=", line):
            line = "prefix=${pcfiledir}" + depth
        m = re.match(r"(Libs|Cflags|Requires)\.private:\s*(.*)", line)
        if m:
            fields.setdefault(m.group(1) + "+", []).append(m.group(2))
            continue
        lines.append(line)
    out = []
    for line in lines:
        m = re.match(r"(Libs|Cflags|Requires):\s*(.*)", line)
        if m:
            parts = [m.group(2)] + fields.pop(m.group(1) + "+", [])
            if m.group(1) == "Cflags" and name in extra_cflags:
                parts.append(extra_cflags.pop(name))
            sep = ", " if m.group(1) == "Requires" else " "
            if m.group(1) == "Cflags":
                parts = [" ".join(f for f in p.split() if f not in drop_cflags) for p in parts]
            line = m.group(1) + ": " + sep.join(p for p in parts if p.strip())
        out.append(line)
    for k, v in fields.items():
        k = k[:-1]
        out.append(k + ": " + (", " if k == "Requires" else " ").join(v))
    if name in extra_cflags:
        out.append("Cflags: " + extra_cflags.pop(name))
    open(path, "w").write("\n".join(out) + "\n")
EOF

# PCRE2 puts its CMake file where only Windows' own CMake looks.
mkdir -p "$stage/lib/cmake/pcre2"
mv "$stage"/cmake/pcre2-config*.cmake "$stage/lib/cmake/pcre2/"
rm -rf "$stage/cmake" "$stage/man" "$stage/share/man" "$stage/share/doc" "$stage/bin"
mv "$stage/VERSIONS.part" "$stage/VERSIONS"
echo "$key" >"$stage/.key"
# Into place in one rename: an interrupted run leaves only the temporary folder, removed on
# exit. A prefix of other versions at the same place (ZEMTALLY_WINDOWS_PREFIX) goes first.
if [ -e "$prefix" ]; then mv -T "$prefix" "$work/replaced"; fi
mv -T "$stage" "$prefix"
say "built in $((SECONDS - total_start)) s:"
sed 's/^/  /' "$prefix/VERSIONS" >&2
say "prefix: $prefix"
echo "$prefix"

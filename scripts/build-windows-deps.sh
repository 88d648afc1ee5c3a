#!/usr/bin/env bash
# Cross-builds the Windows dependencies once with MinGW-w64 into a cache outside the clone:
# the header-only libraries (nlohmann/json, CLI11, stb, Boost) copied out of /usr/include, whose
# other headers must not reach the cross compiler; GoogleTest (from Debian's googletest sources), ICU's common library (static, with the stub
# data library: case mapping and character properties are compiled into the common library)
# Qt 5 Core and Network (DLLs, from Debian's qtbase source) and OpenSSL's libssl and libcrypto
# (static, from Debian's openssl source, for brisel-mcp.exe's TLS). Each lands in
#   ${BRISEL_WINDOWS_CACHE:-$HOME/.cache/brisel-windows}/<name>-<version>-<hash of its flags>
# and a finished entry is reused as it is, so a second run costs nothing.
# Usage: scripts/build-windows-deps.sh [headers|gtest|icu|qt|openssl]...   (default: all five)
# Prints the cache directory of each component; BRISEL_WINDOWS_JOBS sets make's -j.
set -euo pipefail

cache=${BRISEL_WINDOWS_CACHE:-$HOME/.cache/brisel-windows}
jobs=${BRISEL_WINDOWS_JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
mkdir -p "$cache"

for tool in "$cc" "$cxx" cmake make; do
  command -v "$tool" >/dev/null || {
    echo "build-windows-deps: $tool not found (apt-get install g++-mingw-w64-x86-64-posix)" >&2
    exit 1
  }
done

note() { echo "build-windows-deps: $*" >&2; }
key() { printf '%s' "$*" | sha256sum | cut -c1-12; }

# The machine's own apt sources as deb-src entries, into DIR: its one-line lists into
# DIR/sources.list, its deb822 files into DIR/parts/. The archives come from where the machine
# takes its packages; none is named here.
machine_source_lists() { # dir
  local dir=$1 etc=${BRISEL_APT_ETC:-/etc/apt} file
  rm -rf "$dir/parts"
  mkdir -p "$dir/parts"
  : >"$dir/sources.list"
  for file in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$file" >>"$dir/sources.list"
  done
  for file in "$etc"/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    # Each stanza that gives binary packages gives their sources; a disabled one stays so.
    awk 'BEGIN { RS = ""; ORS = "\n\n"; FS = "\n" }
      {
        out = ""; binary = 0; disabled = 0
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (tolower(line) ~ /^types:/) {
            if (line ~ /[[:space:]:]deb([[:space:]]|$)/) binary = 1
            line = "Types: deb-src"
          }
          if (tolower(line) ~ /^enabled:[[:space:]]*no/) disabled = 1
          out = out line "\n"
        }
        if (binary && !disabled) printf "%s\n", out
      }' "$file" >"$dir/parts/$(basename "$file")"
  done
  if [[ ! -s $dir/sources.list ]] && ! find "$dir/parts" -name '*.sources' -size +0 | grep -q .; then
    echo "build-windows-deps: no apt source on this machine to fetch Debian's source packages from" >&2
    return 1
  fi
}

# Debian source packages come through a private apt configuration, leaving the machine's alone.
fetch_source() { # package -> directory holding the downloaded source files
  local package=$1 dir=$cache/sources/$1
  if [[ -e $dir/.fetched ]]; then
    echo "$dir"
    return
  fi
  local apt=$cache/sources/apt
  mkdir -p "$dir" "$apt/lists/partial"
  machine_source_lists "$apt"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
    -o "Dir::State::Lists=$apt/lists" -o Debug::NoLocking=1)
  apt-get "${opts[@]}" -qq update >&2
  (cd "$dir" && apt-get "${opts[@]}" -qq source --download-only "$package" >&2)
  touch "$dir/.fetched"
  echo "$dir"
}

unpack_orig() { # source directory, destination: the upstream tarball only
  local tarball
  tarball=$(ls "$1"/*.orig.tar.* | head -n1)
  rm -rf "$2"
  mkdir -p "$2"
  tar -xf "$tarball" -C "$2" --strip-components=1
}

build_headers() {
  local packages=(nlohmann-json3-dev libcli11-dev libstb-dev libboost1.74-dev) versions
  versions=$(dpkg-query -W -f='${Package}=${Version} ' "${packages[@]}")
  local out=$cache/headers-$(key "$versions")
  if [[ ! -e $out/.done ]]; then
    note "headers into $out"
    rm -rf "$out"
    mkdir -p "$out/include" "$out/share/cmake"
    cp -r /usr/include/nlohmann /usr/include/CLI /usr/include/stb "$out/include/"
    # Boost whole: Beast and Asio reach into much of it. CMake's FindBoost finds it by its
    # headers (Debian's package files point at /usr/include).
    cp -r /usr/include/boost "$out/include/"
    cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$out/share/cmake/"
    touch "$out/.done"
  fi
  echo "$out"
}

build_gtest() {
  local src=/usr/src/googletest
  local version
  version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo unknown)
  local flags="-DCMAKE_BUILD_TYPE=Release -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON"
  local out=$cache/googletest-${version%%-*}-$(key "$version $flags $cxx")
  if [[ ! -e $out/.done ]]; then
    note "googletest into $out"
    local work=$cache/work/googletest
    rm -rf "$work" "$out"
    cmake -S "$src" -B "$work" -G "Unix Makefiles" -DCMAKE_SYSTEM_NAME=Windows \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX="$out" \
      $flags >&2
    cmake --build "$work" --parallel "$jobs" >&2
    cmake --install "$work" >&2
    rm -rf "$work"
    touch "$out/.done"
  fi
  echo "$out"
}

build_icu() {
  local dir version
  dir=$(fetch_source icu)
  version=$(ls "$dir"/icu_*.orig.tar.* | head -n1 | sed 's/.*icu_\([0-9.]*\)\.orig.*/\1/')
  local flags="--enable-static --disable-shared --disable-extras --disable-icuio --disable-layoutex"
  flags+=" --disable-tools --disable-tests --disable-samples --with-data-packaging=static"
  local out=$cache/icu-$version-$(key "$version $flags $cxx")
  if [[ ! -e $out/.done ]]; then
    note "ICU $version into $out"
    local work=$cache/work/icu
    rm -rf "$work" "$out"
    unpack_orig "$dir" "$work/src"
    local src=$work/src/source
    [[ -d $src ]] || src=$work/src/icu/source
    # Cross-compiling ICU needs a configured build for the build machine; only its
    # configuration is read when just the common and stub data libraries are made.
    mkdir -p "$work/host"
    (cd "$work/host" && "$src/configure" --disable-tools --disable-tests --disable-samples \
      --disable-extras >&2 && make config/icucross.mk config/icucross.inc >&2) || true
    if [[ ! -e $work/host/config/icucross.inc ]]; then
      (cd "$work/host" && make -j"$jobs" >&2)
    fi
    mkdir -p "$work/cross"
    # shellcheck disable=SC2086
    (cd "$work/cross" && CC=$cc CXX=$cxx CPPFLAGS="-DU_USING_ICU_NAMESPACE=0" "$src/configure" \
      --host=$triple --with-cross-build="$work/host" --prefix="$out" $flags >&2)
    # Only the top-level make would create the folder the libraries go to.
    mkdir -p "$work/cross/lib"
    make -C "$work/cross/stubdata" -j"$jobs" >&2
    make -C "$work/cross/common" -j"$jobs" >&2
    mkdir -p "$out/lib" "$out/include"
    # ICU names its static libraries with an "s" (libsicuuc.a); CMake's FindICU looks for
    # that only with MSVC.
    local lib
    for lib in $(find "$work/cross" -name "libsicu*.a"); do
      cp "$lib" "$out/lib/$(basename "$lib" | sed 's/^libs/lib/')"
    done
    cp -r "$src/common/unicode" "$out/include/"
    rm -rf "$work"
    touch "$out/.done"
  fi
  echo "$out"
}

build_qt() {
  local dir version
  dir=$(fetch_source qtbase-opensource-src)
  version=$(ls "$dir"/qtbase-opensource-src_*.orig.tar.* | head -n1 |
    sed 's/.*src_\([0-9.]*\).*/\1/')
  local flags="-xplatform win32-g++ -device-option CROSS_COMPILE=$triple- -release -shared"
  flags+=" -no-gui -no-widgets -no-opengl -no-dbus -no-icu -no-openssl -no-sql-sqlite -no-sql-odbc"
  flags+=" -nomake examples -nomake tests"
  local out=$cache/qt-$version-$(key "$version $flags $cxx")
  if [[ ! -e $out/.done ]]; then
    note "Qt $version into $out"
    local work=$cache/work/qt
    rm -rf "$work" "$out"
    unpack_orig "$dir" "$work/src"
    mkdir -p "$work/build"
    # The posix-thread compilers are wanted (std::thread); Qt's mkspec names the plain ones.
    local shims=$work/shims
    mkdir -p "$shims"
    ln -sf "$(command -v "$cc")" "$shims/$triple-gcc"
    ln -sf "$(command -v "$cxx")" "$shims/$triple-g++"
    # shellcheck disable=SC2086
    (cd "$work/build" && PATH=$shims:$PATH "$work/src/configure" -opensource -confirm-license \
      -prefix "$out" $flags >&2)
    (cd "$work/build" && PATH=$shims:$PATH make -j"$jobs" sub-src >&2)
    (cd "$work/build" && PATH=$shims:$PATH make install >&2)
    rm -rf "$work"
    touch "$out/.done"
  fi
  echo "$out"
}

# Static libraries: brisel-mcp.exe carries its TLS itself, so the packages gain no DLLs and no
# second copy of OpenSSL elsewhere on the machine can be picked up in its place.
build_openssl() {
  local dir version
  dir=$(fetch_source openssl)
  version=$(ls "$dir"/openssl_*.orig.tar.* | grep -v '\.asc$' | head -n1 |
    sed 's/.*openssl_\([0-9.]*\)\.orig.*/\1/')
  # 3.0 has no no-docs or no-apps: only the libraries are built and installed (build_libs,
  # install_dev), so neither the manuals nor the openssl program are made.
  local flags="mingw64 no-shared no-tests no-module no-legacy"
  local out=$cache/openssl-$version-$(key "$version $flags $cc")
  if [[ ! -e $out/.done ]]; then
    note "OpenSSL $version into $out"
    local work=$cache/work/openssl
    rm -rf "$work" "$out"
    unpack_orig "$dir" "$work"
    # shellcheck disable=SC2086
    (cd "$work" && CC=$cc AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
      ./Configure $flags --prefix="$out" --libdir=lib >&2)
    (cd "$work" && make -j"$jobs" build_libs >&2)
    (cd "$work" && make install_dev >&2)
    rm -rf "$work"
    touch "$out/.done"
  fi
  echo "$out"
}

components=("$@")
[[ ${#components[@]} -gt 0 ]] || components=(headers gtest icu qt openssl)
for component in "${components[@]}"; do
  case $component in
    headers) build_headers ;;
    gtest) build_gtest ;;
    icu) build_icu ;;
    qt) build_qt ;;
    openssl) build_openssl ;;
    *)
      echo "build-windows-deps: unknown component $component" >&2
      exit 2
      ;;
  esac
done

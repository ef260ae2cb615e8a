#!/usr/bin/env bash
# Builds the libraries that Debian has no package of for a cross target (libjpeg-turbo,
# libdeflate, libzstd, liblzma and libwebp for Windows and s390x, zlib for s390x) from Debian's
# own source packages, with the target's
# toolchain, into build/deps/<target>, where its preset finds them: static for Windows, whose
# program must need no DLL of ours; shared for s390x, with the sonames of Debian's packages,
# which its package depends on (Debian forbids a copy of zlib inside a program). Runs again in
# no time: sources, builds and installations are kept in build/deps.
#   cmake/build-deps.sh windows-x64 linux-s390x
# Needs apt's deb-src entries (added here for the archive of the deb entries, as root), dpkg-dev
# and the target's cross compiler.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$root/build/deps
sources=$deps/sources

# libraries per target; zlib for Windows is Debian's libz-mingw-w64-dev
libraries_for() {
    case $1 in
    windows-x64) echo libjpeg-turbo libdeflate libzstd xz-utils libwebp ;;
    linux-s390x) echo zlib libjpeg-turbo libdeflate libzstd xz-utils libwebp ;;
    *) echo "build-deps: unknown target $1" >&2; exit 2 ;;
    esac
}
kind_for() {
    case $1 in
    windows-x64) echo static ;;
    *) echo shared ;;
    esac
}

# deb-src beside the deb entries of Debian's main archive (deb822 .sources files), once. Not
# the security archive: its mirror may lack the sources of what it lists.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/tiff2dpx-deb-src.sources
    if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return
    fi
    local entries
    entries=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
        /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[ \t]*[^ \t\n]*\/debian\/?(\n|$)/ {
            sub(/Types:[^\n]*/, "Types: deb-src"); print }' /etc/apt/sources.list.d/*.sources)
    if [ -z "$entries" ] && [ -f /etc/apt/sources.list ]; then
        entries=$(sed -n 's|^deb \([^ ]*/debian/\{0,1\} .*\)|deb-src \1|p' /etc/apt/sources.list)
        list=/etc/apt/sources.list.d/tiff2dpx-deb-src.list
    fi
    [ -n "$entries" ] || { echo "build-deps: no Debian deb entry to mirror as deb-src" >&2; exit 1; }
    echo "build-deps: adding $list"
    printf '%s\n' "$entries" >"$list"
    apt-get update -qq
}

c_compiler_for() {
    sed -n 's/^set(CMAKE_C_COMPILER \(.*\))$/\1/p' "$root/cmake/toolchains/$1.cmake"
}

# The GNU triplet of a target, for configure's --host.
triplet_for() {
    "$(c_compiler_for "$1")" -dumpmachine
}

# Debian's source of a package, patched, unpacked in $sources/<package>.
fetch() {
    local package=$1
    [ -f "$sources/$package/debian/control" ] && return
    mkdir -p "$sources/download-$package"
    if ! ls "$sources/download-$package"/*.dsc >/dev/null 2>&1; then
        ensure_deb_src
        (cd "$sources/download-$package" && apt-get source --download-only -qq "$package")
    fi
    rm -rf "$sources/$package"
    dpkg-source --no-check -x "$sources/download-$package"/*.dsc "$sources/$package" >/dev/null
}

# A build with the target's toolchain, installed in $deps/<target>.
build() {
    local target=$1 package=$2 kind
    kind=$(kind_for "$target")
    local prefix=$deps/$target stamp=$deps/$target/.built-$package-$kind
    [ -f "$stamp" ] && return
    local dir=$deps/$target/build-$package
    rm -rf "$dir" && mkdir -p "$dir" "$prefix/lib" "$prefix/include"
    echo "build-deps: $package for $target ($kind)"
    local shared=OFF static=ON
    [ "$kind" = shared ] && shared=ON static=OFF
    case $package in
    libjpeg-turbo)
        cmake -S "$sources/$package" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$target.cmake" \
            -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
            -DENABLE_SHARED=$shared -DENABLE_STATIC=$static -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF \
            >"$dir.log" 2>&1 &&
            cmake --build "$dir" --target "$([ $kind = shared ] && echo jpeg || echo jpeg-static)" \
                -j 4 >>"$dir.log" 2>&1 &&
            rm -f "$prefix"/lib/libjpeg.* &&
            cp -a "$dir"/libjpeg.$([ $kind = shared ] && echo 'so*' || echo a) "$prefix/lib/" &&
            cp "$dir"/jconfig.h "$sources/$package"/{jpeglib.h,jmorecfg.h,jerror.h} \
                "$prefix/include/" || { tail -n 40 "$dir.log"; exit 1; }
        ;;
    zlib)
        # Debian's zlib source lacks a file that its CMake build needs; zlib's own configure
        # does without it.
        local only=
        [ "$kind" = static ] && only=--static
        (cd "$dir" && CC=$(c_compiler_for "$target") CFLAGS=-O2 \
            "$sources/$package/configure" $only --prefix="$prefix" && make -j 4 &&
            rm -f "$prefix"/lib/libz.* && make install) >"$dir.log" 2>&1 ||
            { tail -n 40 "$dir.log"; exit 1; }
        ;;
    libdeflate)
        # Its own Makefile, which builds in the source tree: a copy of it per target. The
        # static library (the decoder alone: the tests encode with zlib) is named as GNU ld
        # looks for it, also for MinGW.
        local lib=libdeflate.a options=(STATIC_LIB_SUFFIX=.a DECOMPRESSION_ONLY=1 DISABLE_GZIP=1)
        [ "$kind" = shared ] && lib=libdeflate.so.0 options=()
        (cp -a "$sources/$package/." "$dir/" &&
            make -C "$dir" CC="$(c_compiler_for "$target")" AR="$(triplet_for "$target")-ar" CFLAGS=-O2 -j 4 "${options[@]}" $lib &&
            rm -f "$prefix"/lib/libdeflate.* && cp -a "$dir/$lib" "$prefix/lib/" &&
            { [ "$kind" = static ] || ln -sf libdeflate.so.0 "$prefix/lib/libdeflate.so"; } &&
            cp "$dir/libdeflate.h" "$prefix/include/") >"$dir.log" 2>&1 ||
            { tail -n 40 "$dir.log"; exit 1; }
        ;;
    libzstd)
        # The library's Makefile; the static one without assembly (its x86-64 Huffman decoder
        # is written for ELF). The tests' fixtures use its encoder.
        local goal=libzstd options=()
        [ "$kind" = static ] && goal=libzstd.a options=(ZSTD_NO_ASM=1 ZSTD_LEGACY_SUPPORT=0)
        (cp -a "$sources/$package/." "$dir/" &&
            make -C "$dir/lib" CC="$(c_compiler_for "$target")" AR="$(triplet_for "$target")-ar" CFLAGS=-O2 -j 4 "${options[@]}" \
                $goal &&
            rm -f "$prefix"/lib/libzstd.* &&
            cp -a "$dir"/lib/libzstd.$([ $kind = shared ] && echo 'so*' || echo a) "$prefix/lib/" &&
            { [ "$kind" = static ] || (cd "$prefix/lib" && ln -sf libzstd.so.1.* libzstd.so.1 &&
                ln -sf libzstd.so.1 libzstd.so); } &&
            cp "$dir"/lib/{zstd.h,zstd_errors.h,zdict.h} "$prefix/include/") >"$dir.log" 2>&1 ||
            { tail -n 40 "$dir.log"; exit 1; }
        ;;
    xz-utils)
        # liblzma alone, by its configure: no programs, scripts, translations or documents.
        (cd "$dir" && CC=$(c_compiler_for "$target") CFLAGS=-O2 \
            "$sources/$package/configure" --host="$(triplet_for "$target")" --prefix="$prefix" \
            --libdir="$prefix/lib" --enable-shared=$([ $kind = shared ] && echo yes || echo no) \
            --enable-static=$([ $kind = static ] && echo yes || echo no) --disable-xz \
            --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links \
            --disable-scripts --disable-doc --disable-nls &&
            make -C src/liblzma -j 4 && rm -f "$prefix"/lib/liblzma.* &&
            make -C src/liblzma install && rm -f "$prefix"/lib/liblzma.la) >"$dir.log" 2>&1 ||
            { tail -n 40 "$dir.log"; exit 1; }
        ;;
    libwebp)
        # The decoding and encoding library alone (libwebp, with sharpyuv inside), no programs; the
        # tests' fixtures use its encoder.
        local off=()
        for option in ANIM_UTILS CWEBP DWEBP GIF2WEBP IMG2WEBP VWEBP WEBPINFO WEBPMUX EXTRAS \
            LIBWEBPMUX; do off+=(-DWEBP_BUILD_$option=OFF); done
        cmake -S "$sources/$package" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$target.cmake" \
            -DBUILD_SHARED_LIBS=$shared "${off[@]}" >"$dir.log" 2>&1 &&
            cmake --build "$dir" --target webp -j 4 >>"$dir.log" 2>&1 &&
            rm -f "$prefix"/lib/libwebp.* && mkdir -p "$prefix/include/webp" &&
            cp -a "$dir"/libwebp.$([ $kind = shared ] && echo 'so*' || echo a) "$prefix/lib/" &&
            cp "$sources/$package"/src/webp/{decode.h,encode.h,types.h} "$prefix/include/webp/" ||
            { tail -n 40 "$dir.log"; exit 1; }
        ;;
    esac
    rm -f "$deps/$target"/.built-"$package"*
    touch "$stamp"
}

[ $# -gt 0 ] || { echo "usage: $0 <target>..." >&2; exit 2; }
for target in "$@"; do
    for package in $(libraries_for "$target"); do
        fetch "$package"
        build "$target" "$package"
    done
done

#!/usr/bin/env bash
# Builds the Debian package and leaves it in the repository root as tevcli_VERSION-1_ARCH.deb (its
# path is printed last). By default from a Release build of its own in build-package/ with Debian's
# hardening flags; with --reuse BUILD_DIR from a build that is already configured (the test command
# packs the build it has just tested instead of compiling everything again). cpack strips the binary.
#   scripts/package.sh [--reuse BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

if [[ ${1:-} == --reuse ]]; then
  BUILD=${2:?usage: package.sh [--reuse BUILD_DIR]}
  [[ -f $BUILD/CMakeCache.txt ]] || { echo "package.sh: $BUILD is not a configured build" >&2; exit 2; }
else
  BUILD=build-package
  # The flags dpkg-buildpackage would give a packaged build: fortify, stack protector, relro, bindnow.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTEVCLI_TESTS=OFF "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS" --target tevcli tevcli_docs >&2
rm -f "$BUILD"/tevcli_*.deb
(cd "$BUILD" && cpack -G DEB >&2)
rm -f tevcli_*.deb
mv "$BUILD"/tevcli_*.deb .
ls "$PWD"/tevcli_*.deb

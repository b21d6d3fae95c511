#!/bin/sh
# SPDX-License-Identifier: MIT
# debian_package.sh CHECK SOURCE_DIR VERSION — the Debian package in debian/
# states what the project states elsewhere:
#   version         debian/changelog's version is CMakeLists.txt's VERSION;
#   build-depends   Build-Depends names the packages of the build and tests
#                   purposes of .ci/packages.list, so that the build runs the
#                   whole suite with nothing skipped, less g++ and make, which
#                   every Debian builder has (build-essential), and Ninja,
#                   which dh does not use; and no other package.
check=$1 src=$2 version=$3
case $check in
version)
    stated=$(sed -n '1s/^qxf (\([^)]*\)) .*$/\1/p' "$src/debian/changelog")
    [ "$stated" = "$version" ] && exit 0
    echo "debian/changelog names version '$stated', CMakeLists.txt $version"
    exit 1 ;;
build-depends)
    wanted=$(sh "$src/.ci/packages" build tests | grep -vx -e g++ -e make -e ninja-build | sort)
    named=$(awk '/^Build-Depends:/ { sub(/^Build-Depends:/, ""); on = 1; print; next }
                 on && /^[ \t]/ { print; next }
                 { on = 0 }' "$src/debian/control" |
            tr ',' '\n' | sed 's/^[[:space:]]*//; s/[[:space:](<[].*$//' |
            grep -v -e '^$' -e '^debhelper-compat$' | sort)
    [ -n "$named" ] && [ "$wanted" = "$named" ] && exit 0
    for p in $wanted; do
        printf '%s\n' "$named" | grep -qxF "$p" || echo "not in Build-Depends: $p"
    done
    for p in $named; do
        printf '%s\n' "$wanted" | grep -qxF "$p" || echo "not in .ci/packages.list: $p"
    done
    exit 1 ;;
esac
echo "debian_package.sh: no check '$check'"
exit 2

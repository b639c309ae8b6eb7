#!/bin/sh
# Makes a source archive of the commit checked out and, beside it, the rockspecs of both
# libraries pointing at it, for `luarocks build` outside a clone:
#   scripts/dist.sh [OUT_DIR [URL]]
# OUT_DIR defaults to dist/ at the root; URL is where the archive will be fetched from (its
# folder, default file://OUT_DIR). Then, anywhere:
#   luarocks build OUT_DIR/netwire-VERSION.rockspec    (or declparse-VERSION.rockspec)
# Only what is committed goes into the archive.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
url=${2:-file://$out}
cd "$root"
rockspecs=$(ls netwire-*.rockspec declparse-*.rockspec)
version=$(sed -n 's/^version = "\(.*\)-[0-9]*"$/\1/p' netwire-*.rockspec)
name="netwire-declparse-$version"
archive="$name.tar.gz"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "dist.sh: uncommitted changes are left out of the archive" >&2
git archive --format=tar.gz --prefix="$name/" -o "$out/$archive" HEAD
md5=$(md5sum "$out/$archive" | cut -d' ' -f1)
for rockspec in $rockspecs; do
  # The source block of a clone's rockspec gives way to the archive's.
  awk -v url="$url/$archive" -v dir="$name" -v md5="$md5" '
    /^source = \{/ { skipping = 1
      print "source = {"
      print "  url = \"" url "\","
      print "  md5 = \"" md5 "\","
      print "  dir = \"" dir "\","
      print "}"
      next }
    skipping { if ($0 ~ /^\}/) skipping = 0; next }
    { print }
  ' "$rockspec" >"$out/$rockspec"
done
echo "$out/$archive"
for rockspec in $rockspecs; do echo "$out/$rockspec"; done

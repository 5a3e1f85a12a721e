#!/usr/bin/env bash
# The packages' version follows the code (packaging/dist): VERSION+git<time
# in UTC>.<hash> for a commit that is no release, newer for a later commit
# (so that its package installs over the one before), plain VERSION on the
# release tag, another one for uncommitted changes; the tarball of a
# snapshot carries that version in debian/changelog and the RPM build file, which
# packaging/check-sources accepts, and its bytes depend only on the commit.
# Runs on a scratch repository made of the work tree's packaging files;
# skipped outside a git work tree (a build from a tarball).
# Usage: package_version_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")
. "$source_dir/tests/scripts/common.sh"
command -v git >/dev/null || skip "git is not installed"
[[ $(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) == "$source_dir" ]] ||
  skip "$source_dir is not the top of a git work tree (a build from a tarball): the version is made from a commit"
make_scratch

repo=$scratch/repo
mkdir -p "$repo"
(cd "$source_dir" && cp --parents CMakeLists.txt CHANGELOG.md doc/copyright cmake/package.cmake \
  cmake/debian-changelog.cmake debian/control debian/changelog debian/copyright debian/orvin-csv.sysusers \
  debian/orvin-csv.tmpfiles packaging/dist packaging/check-sources packaging/rpm/orvin-csv.spec \
  packaging/systemd/orvin-csv.sysusers packaging/systemd/orvin-csv.tmpfiles "$repo/")
base=$(sed -n '/^project/s/.* VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.invalid GIT_COMMITTER_NAME=test \
  GIT_COMMITTER_EMAIL=test@example.invalid GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
# commit DATE: everything in the repository as one commit of that time.
commit() {
  git -C "$repo" add -A
  GIT_AUTHOR_DATE=$1 GIT_COMMITTER_DATE=$1 git -C "$repo" commit -q -m "at $1"
}
git -C "$repo" init -q
commit 2027-01-02T10:00:00Z
first=$("$repo/packaging/dist" --version)
expect_eq "version of a commit" "$base+git20270102100000.$(git -C "$repo" rev-parse --short=12 HEAD)" "$first"

echo "# a change" >>"$repo/CMakeLists.txt"
commit 2027-01-02T10:00:07Z
second=$("$repo/packaging/dist" --version)
expect_eq "version of the next commit" "$base+git20270102100007.$(git -C "$repo" rev-parse --short=12 HEAD)" "$second"
if command -v dpkg >/dev/null; then
  dpkg --compare-versions "$second" gt "$first" || fail "dpkg takes $second for no newer than $first"
  dpkg --compare-versions "$first" gt "$base" || fail "dpkg takes $first for no newer than $base"
fi
if command -v rpm >/dev/null; then
  expect_eq "rpm's order of $second and $first, $first and $base" "1 1" \
    "$(rpm --eval "%{lua: print(rpm.vercmp('$second', '$first') .. ' ' .. rpm.vercmp('$first', '$base'))}")"
fi

# The snapshot's tarball, twice: the same bytes, and its packaging files
# carry the version.
"$repo/packaging/dist" "$scratch/out1" >/dev/null
sleep 1
"$repo/packaging/dist" "$scratch/out2" >/dev/null
tarball=orvin-csv-$second.tar.gz
cmp "$scratch/out1/$tarball" "$scratch/out2/$tarball" >&2 || fail "two tarballs of one commit differ"
expect_eq "version file" "$second" "$(cat "$scratch/out1/version")"
tar -xzf "$scratch/out1/$tarball" -C "$scratch"
tree=$scratch/orvin-csv-$second
expect_eq "first line of the tarball's debian/changelog" "orvin-csv ($second) unstable; urgency=medium" \
  "$(head -1 "$tree/debian/changelog")"
expect_eq "the released entries after it" "$(cat "$repo/debian/changelog")" "$(sed '1,/^ -- /d' "$tree/debian/changelog" | sed '1d')"
expect_eq "the RPM build file's version" "Version:        $second" "$(grep '^Version:' "$tree/packaging/rpm/orvin-csv.spec")"
if command -v dpkg-parsechangelog >/dev/null; then
  expect_eq "dpkg-parsechangelog" "$second" "$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)"
fi
report=$(bash "$tree/packaging/check-sources" "$tree" 2>&1) || fail "check-sources on the snapshot's tree:
$report"
# A snapshot entry of another version is no release's.
sed -i "1s/+git/+other/" "$tree/debian/changelog"
bash "$tree/packaging/check-sources" "$tree" >/dev/null 2>&1 && fail "check-sources accepts a changelog of another version"

# On the release tag: the plain version, and the packaging files as they are.
git -C "$repo" tag "v$base"
expect_eq "version on the release tag" "$base" "$("$repo/packaging/dist" --version)"
"$repo/packaging/dist" "$scratch/release" >/dev/null
tar -xzf "$scratch/release/orvin-csv-$base.tar.gz" -C "$scratch"
cmp "$repo/debian/changelog" "$scratch/orvin-csv-$base/debian/changelog" ||
  fail "the release's tarball has another debian/changelog"
cmp "$repo/packaging/rpm/orvin-csv.spec" "$scratch/orvin-csv-$base/packaging/rpm/orvin-csv.spec" ||
  fail "the release's tarball has another RPM build file"

# Uncommitted changes on the tag are no release.
echo "# another change" >>"$repo/CMakeLists.txt"
changed=$("$repo/packaging/dist" --version)
[[ $changed == "$base+git"* && $changed != *".$(git -C "$repo" rev-parse --short=12 HEAD)" ]] ||
  fail "version of uncommitted changes on the tag: $changed"
[[ -z $(git -C "$repo" stash list) ]] || fail "packaging/dist left a stash"
echo "package versions: $first < $second, $base on its tag, $changed with changes"

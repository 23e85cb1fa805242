#!/usr/bin/env bash
# Builds the image p2p-server FROM scratch out of the statically linked programs in
# STATIC_DIR (the build tree's deploy/static, target image-programs), tags it TAG and, beside
# it, with the server's version (TAG's repository:VERSION, VERSION from `p2p-server
# --version`), labels it with the OCI annotations version, revision (the source tree's git
# commit) and source (P2P_SOURCE, else the tree's git remote "origin"), and with
# ARCHIVE also writes it there with `podman save` (an OCI archive to carry to a machine
# without a registry: `podman load -i ARCHIVE`). PODMAN names the podman command to use
# (the tests run one of their own). Prints the image's size in bytes.
#   deploy/image/build.sh STATIC_DIR TAG [ARCHIVE]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 STATIC_DIR TAG [ARCHIVE]" >&2; exit 2; }
static_dir=$1 tag=$2 archive=${3:-}
read -r -a podman <<< "${PODMAN:-podman}"
here=$(cd "$(dirname "$0")" && pwd)

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
cp "$here/Containerfile" "$here/passwd" "$here/group" "$context/"
mkdir "$context/data"
cp "$here/config.json" "$context/data/"
for program in p2p-server p2p-client p2p-ordinal-config; do
  cp "$static_dir/$program" "$context/"
done
version=$("$static_dir/p2p-server" --version | awk '{ print $2 }')
revision=$(git -C "$here" rev-parse HEAD 2>/dev/null || echo unknown)
source=${P2P_SOURCE:-$(git -C "$here" remote get-url origin 2>/dev/null || echo unknown)}
"${podman[@]}" build --quiet --no-cache --tag "$tag" --tag "${tag%:*}:$version" \
  --label "org.opencontainers.image.version=$version" \
  --label "org.opencontainers.image.revision=$revision" \
  --label "org.opencontainers.image.source=$source" \
  --label "org.opencontainers.image.title=p2p-server" \
  -f "$context/Containerfile" "$context" >/dev/null
if [ -n "$archive" ]; then
  rm -f "$archive"
  "${podman[@]}" save --quiet --format oci-archive -o "$archive" "$tag"
fi
"${podman[@]}" image inspect --format '{{.Size}}' "$tag"

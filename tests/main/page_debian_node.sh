#!/usr/bin/env bash
# The page built, type-checked and its unit tables run by the Node and npm Debian 12 ships
# (what scripts/bootstrap installs on a machine without a Node), in the Debian 12 root
# scripts/bootstrap --test keeps under $VELVANE_CACHE, over this tree's ui/ and its
# node_modules. A private mount namespace (and user namespace when not root) lends the root
# this tree, /dev, /proc and a /tmp of its own; nothing outside it changes.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
root=${VELVANE_CACHE:-/var/cache/velvane}/bookworm-node
if [ ! -f "$root/.complete" ]; then
  echo "page_debian_node: $root is missing: run scripts/bootstrap --test" >&2
  exit 1
fi
namespaces=(--mount)
[ "$(id -u)" -eq 0 ] || namespaces+=(--user --map-root-user)
exec unshare "${namespaces[@]}" bash -euo pipefail -c '
  root=$1 source_dir=$2
  mount --rbind /dev "$root/dev"
  mount --rbind /proc "$root/proc"
  mount -t tmpfs tmpfs "$root/tmp"
  mount --bind "$source_dir" "$root/src"
  exec chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp CI=1 NO_COLOR=1 bash -euo pipefail -c "
    cd /src/ui
    version=\$(node --version)
    echo \"Debian node \$version, npm \$(npm --version)\"
    case \$version in v18.*) ;; *) echo \"expected Debian 12 Node 18, found \$version\" >&2; exit 1 ;; esac
    npm run --silent build -- --outDir /tmp/page --emptyOutDir --logLevel warn
    test -s /tmp/page/index.html -a -s /tmp/page/assets/index.js -a -s /tmp/page/assets/update.js
    npm test --silent
  "
' page_debian_node "$root" "$source_dir"

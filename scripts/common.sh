# Sourced by the scripts: the project root and the project's own Node.js first on PATH.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case "$(uname -m)" in
  aarch64 | arm64) node_arch=arm64 ;;
  *) node_arch=x64 ;;
esac
node_bin="$root/.tools/node/node_modules/node-linux-$node_arch/bin"
export PATH="$node_bin:$PATH"

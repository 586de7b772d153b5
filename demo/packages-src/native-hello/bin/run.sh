#!/bin/sh
# A packaged native worker (any executable will do): waits for the drain line on standard input.
echo "native worker started with: $*"
while read -r line; do
  case "$line" in
    *'"drain"'*) echo "native worker drained, finishing"; exit 0 ;;
  esac
done

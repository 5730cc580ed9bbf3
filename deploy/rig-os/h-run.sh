#!/usr/bin/env bash
# Starts the miner with the arguments h-config.sh wrote and its status API on loopback. The
# miner replaces this shell, so the rig's stop signal reaches it (SIGTERM and SIGINT are its
# orderly stop); its output goes to the terminal and to the rig's log.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
. ./h-manifest.conf

if [[ ! -s $CUSTOM_CONFIG_FILENAME ]]; then
  echo "h-run.sh: no $CUSTOM_CONFIG_FILENAME: run h-config.sh first" >&2
  exit 1
fi
mapfile -t args < "$CUSTOM_CONFIG_FILENAME"

mkdir -p "$(dirname "$CUSTOM_LOG_BASENAME")"
exec > >(tee -a "$CUSTOM_LOG_BASENAME.log") 2>&1
exec ./ulminer-tamberline "${args[@]}" --api "127.0.0.1:$ULMINER_API_PORT"

#!/usr/bin/env bash
# Writes the miner's arguments from the flight sheet, one per line, to CUSTOM_CONFIG_FILENAME:
#   CUSTOM_TEMPLATE     the wallet, or "wallet.worker"
#   WORKER_NAME         the rig's name, the worker when the template names none (a name
#                       the miner would refuse is left out: it then uses the host name)
#   CUSTOM_URL          the pool URL; further URLs (blank- or line-separated) are backup pools
#   CUSTOM_USER_CONFIG  extra options, e.g. "--gpus 0,2 --temp-limit 83" (split on blanks,
#                       never run through a shell)
# The miner checks every value itself when h-run.sh starts it.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
. ./h-manifest.conf

template=${CUSTOM_TEMPLATE:-}
if [[ -z $template ]]; then
  echo "h-config.sh: the flight sheet sets no wallet (CUSTOM_TEMPLATE)" >&2
  exit 1
fi
wallet=${template%%.*}
worker=${WORKER_NAME:-}
if [[ $template == *.* ]]; then
  worker=${template#*.}
fi

read -r -d '' -a urls <<< "${CUSTOM_URL:-}" || true
read -r -d '' -a extra <<< "${CUSTOM_USER_CONFIG:-}" || true

args=(--wallet "$wallet")
if ((${#urls[@]})); then
  args+=(--pool "${urls[0]}")
  for url in "${urls[@]:1}"; do
    args+=(--backup-pool "$url")
  done
fi
# A name the miner would refuse is left out: it then takes the host name, cleaned.
if [[ $worker =~ ^[A-Za-z0-9._-]{1,64}$ ]]; then
  args+=(--worker "$worker")
elif [[ -n $worker ]]; then
  echo "h-config.sh: worker name '$worker' is not 1..64 letters, digits, dots, dashes or underscores; the miner uses the host name" >&2
fi
args+=("${extra[@]}")

printf '%s\n' "${args[@]}" > "$CUSTOM_CONFIG_FILENAME.new"
mv "$CUSTOM_CONFIG_FILENAME.new" "$CUSTOM_CONFIG_FILENAME"

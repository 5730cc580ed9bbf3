#!/usr/bin/env bash
# Sourced by the rig's agent after h-manifest.conf: sets `khs` (the total rate in kH/s) and
# `stats` (JSON) from the miner's /status. GPUs are listed in PCI bus order; `hs` is each one's
# rate over the last minute in H/s ("hs_units"), `ar` the accepted and rejected shares of all.
# A miner that does not answer gives khs=0 and stats=null. Being sourced, it never exits and
# leaves no variable but those two and its own ulminer_-prefixed ones.

. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/h-manifest.conf"

ulminer_status=$(curl -fsS --max-time 5 "http://127.0.0.1:$ULMINER_API_PORT/status" 2>/dev/null) ||
  ulminer_status=""
ulminer_stats=null
if [[ -n $ulminer_status ]]; then
  ulminer_stats=$(jq -c '
    def hex: ascii_downcase | explode
      | reduce .[] as $c (0; . * 16 + (if $c >= 97 then $c - 87 else $c - 48 end));
    # domain:bus:device.function as numbers, for sorting and for the bus number.
    def bus_fields: (.pci_bus_id // "0:0:0.0") | split(":") | [.[0], .[1]] + (.[2] | split("."))
      | map(hex);
    def rate: .hash_rate_60s // .hash_rate_10s // 0;
    (.gpus | sort_by(bus_fields)) as $gpus
    | {
        hs: [$gpus[] | rate],
        hs_units: "hs",
        temp: [$gpus[] | (.temperature_celsius // 0) | round],
        fan: [$gpus[] | .fan_percent // 0],
        uptime: (.uptime_seconds | floor),
        ar: [([.gpus[].accepted] | add // 0), ([.gpus[].rejected] | add // 0)],
        algo: "tamberline",
        bus_numbers: [$gpus[] | bus_fields[1]],
        ver: .miner_version
      }' <<< "$ulminer_status" 2>/dev/null) || ulminer_stats=null
fi
if [[ $ulminer_stats == null || -z $ulminer_stats ]]; then
  stats=null
  khs=0
else
  stats=$ulminer_stats
  khs=$(jq -r '[.hs[]] | add // 0 | . / 1000' <<< "$stats")
fi
unset ulminer_status ulminer_stats

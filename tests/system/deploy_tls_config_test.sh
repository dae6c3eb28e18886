#!/usr/bin/env bash
# Checks the examples that name certificate files (deploy/haproxy.cfg,
# deploy/prometheus-fleet.yml) with their own tools, against certificates
# made for the check: haproxy -c and promtool check config read the files
# they name.
# Usage: deploy_tls_config_test.sh haproxy|prometheus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
deploy="$(realpath "$here/../../deploy")"
source "$here/helpers.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
make_fleet_pki "$work" 192.0.2.10
case "$1" in
    haproxy)
        sed "s|/etc/haproxy/vantrel/|$work/|g" "$deploy/haproxy.cfg" >"$work/haproxy.cfg"
        haproxy -c -f "$work/haproxy.cfg"
        ;;
    prometheus)
        sed "s|/etc/prometheus/vantrel/|$work/|g" "$deploy/prometheus-fleet.yml" >"$work/prometheus.yml"
        cp "$deploy/vantrel-rules.yml" "$deploy/vantrel-targets.yml" "$work/"
        promtool check config "$work/prometheus.yml"
        ;;
    *) fail "usage: deploy_tls_config_test.sh haproxy|prometheus" ;;
esac

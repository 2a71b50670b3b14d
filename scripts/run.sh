#!/usr/bin/env bash
# Builds what is not built and starts the camera extension in the foreground.
# It publishes "Orvanta Camera" and serves until interrupted (Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target orvanta-lens
echo "orvanta-lens: publishing \"Orvanta Camera\"; Ctrl-C stops it."
exec build/default/bin/orvanta-lens

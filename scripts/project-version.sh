#!/usr/bin/env bash
# Prints "<NAME> <version>" with the version of project() in the top-level CMakeLists.txt, the
# project's one version. The scripts' --version uses it. Usage: scripts/project-version.sh NAME
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
version="$(sed -n 's/^project(ExternalBrowserHelper VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
echo "${1:-ExternalBrowserHelper} ${version:?no project version in CMakeLists.txt}"

#!/usr/bin/env bash
# Fails when code changes the process-wide configuration after start-up: an assignment to a Config
# field, a change to one of its lists, or a call that sets keys, made through a name that holds the
# configuration (cfg, cfg_, config, config_, conf, Config::instance()). What a run decides goes into
# its RunSettings value; another endpoint gets a Config copy of its own (Config::other_cluster()).
# Usage: scripts/check-config-writes.sh [SRC_DIR]   (default: src)
set -euo pipefail
src=${1:-src}

# The places that may write, and why:
allowed=(
  "$src/config/"           # the Config class itself: defaults, file, credentials, the role refresh
                           # that publishes a new key snapshot under its lock (Config::credentials())
  "$src/cli/entry.cpp"     # start-up: options into the configuration before a command runs
  "$src/cli/startup.cpp"   # start-up: the same, for the option values that need loading first
  "$src/cli/configure.cpp" # --configure: edits the settings it then saves; runs instead of a command
)

holder='\b(cfg|config|cfg_|config_|conf|Config::instance\(\))'
rules=(
  "$holder\.[a-z_0-9]+(\.(value|text))? *([-+|&]?=[^=])"
  "$holder\.[a-z_0-9]+\.(push_back|emplace_back|emplace|insert|erase|clear|set|assign|reset|swap|resize)\("
  "$holder\.[a-z_0-9]+\[[^]]*\] *=[^=]"
  "$holder\.(update_option|read_config_file|load|role_config|aws_credential_file)\("
  "Config::instance\(\) *=[^=]"
)

pattern=$(IFS='|'; echo "${rules[*]}")
hits=$(grep -rnE --include='*.cpp' --include='*.hpp' "$pattern" "$src" | while IFS= read -r line; do
  file=${line%%:*}
  skip=0
  for a in "${allowed[@]}"; do
    case "$file" in "$a"*) skip=1 ;; esac
  done
  [ "$skip" = 1 ] || echo "$line"
done)

if [ -n "$hits" ]; then
  echo "check-config-writes: the configuration is read-only after start-up; put run decisions in RunSettings:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "check-config-writes: no configuration write outside start-up"

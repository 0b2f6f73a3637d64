#!/usr/bin/env bash
# Completes command lines of brindleiap-cli as bash would and compares the candidates.
# Arguments: bash_completion script, our completion script, the brindleiap-cli to ask.
set -uo pipefail
source "$1"
source "$2"
# compopt works only inside a completion bash itself started.
compopt() { :; }
cli=$3
cd "$(mktemp -d)" || exit 1
touch image.bin config.txt

failures=0
# check NAME EXPECTED LINE: LINE is completed at its end; EXPECTED is the sorted candidates,
# space-separated.
check() {
  local name=$1 expected=$2 line=$3
  local -a words
  # bash's own word split: at blanks, and at = and : (COMP_WORDBREAKS) as separate words.
  read -r -a words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  local -a split=()
  local word
  for word in "${words[@]}"; do
    while [[ $word =~ ^([^=:]*)([=:])(.*)$ ]]; do
      [[ -n ${BASH_REMATCH[1]} ]] && split+=("${BASH_REMATCH[1]}")
      split+=("${BASH_REMATCH[2]}")
      word=${BASH_REMATCH[3]}
    done
    split+=("$word")
  done
  split[0]=$cli
  COMP_WORDS=("${split[@]}")
  COMP_CWORD=$((${#split[@]} - 1))
  COMP_LINE="$cli ${line#* }"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _brindleiap_cli
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
  if [[ $got != "$expected" ]]; then
    printf 'FAIL %s: "%s" gave [%s], expected [%s]\n' "$name" "$line" "$got" "$expected"
    failures=$((failures + 1))
  fi
}

check subcommand_download "download" "brindleiap-cli dow"
check subcommand_config_block "config-block" "brindleiap-cli co"
check subcommand_list "list" "brindleiap-cli li"
check top_options "--help --help-all" "brindleiap-cli --he"
check download_option "--type" "brindleiap-cli download --ty"
check download_options_by_prefix "--simulate" "brindleiap-cli download --sim"
check type_values "bootloader config kvm" "brindleiap-cli download --type "
check type_value_prefix "bootloader" "brindleiap-cli download --type b"
check scenario_items "busy= chip-rev= error-after= fail-read= fail-send= latency= never-ready ok read-latency= remove-at= stop-ack= wrong-ack=" \
  "brindleiap-cli download --simulate="
check scenario_first_item "busy=" "brindleiap-cli download --simulate=bu"
# After "busy=3," bash holds "3," as its word: the candidate continues from there.
check scenario_next_item "3,never-ready" "brindleiap-cli download --simulate=busy=3,nev"
check scenario_after_colon "8,latency=" "brindleiap-cli download --simulate=busy=3:8,lat"
check file_after_flags "image.bin" "brindleiap-cli download --trace im"
check file_for_config_block "config.txt" "brindleiap-cli config-block co"
check no_value_for_wait "" "brindleiap-cli download --wait "
nodes=$(compgen -G '/dev/hidraw*' | sort | xargs)
if [[ -n $nodes ]]; then
  check device_nodes "$nodes" "brindleiap-cli download --device "
else
  check device_files "image.bin" "brindleiap-cli download --device im"
fi

[[ $failures -eq 0 ]] && echo "all completions as expected"
exit $((failures > 0))

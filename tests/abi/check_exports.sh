#!/usr/bin/env bash
# Compares the dynamic symbols a library defines with the expected list.
set -euo pipefail
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
wanted=$(grep -v '^#' "$expected" | sed '/^$/d' | sort)
if [ "$actual" != "$wanted" ]; then
    echo "exported symbols of $library differ from $expected:"
    diff <(echo "$wanted") <(echo "$actual") | sed -n 's/^< /missing: /p; s/^> /unexpected: /p'
    exit 1
fi
echo "$(wc -l <<<"$actual") symbols exported as expected"

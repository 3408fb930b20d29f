#!/bin/bash
# The completion script offers every option each program's --help lists,
# and the words the programs take first. Arguments: the programs' folder.
set -u
bin="$1"
here="$(dirname "$0")"
# shellcheck source=qzv.bash
source "$here/qzv.bash"
failures=0

# What completing the words would offer, one word a line.
offered()
{
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _qzv_complete
    printf '%s\n' "${COMPREPLY[@]}"
}

expect()
{
    local what="$1" want="$2" got="$3"
    if ! grep -qxF -- "$want" <<<"$got"; then
        echo "FAIL: $what: $want not offered (offered: $(tr '\n' ' ' <<<"$got"))"
        failures=$((failures + 1))
    fi
}

for name in qzv-host qzv-ctl qzv-sim qzv-script qzv-usage qzv-soak; do
    program="$bin/$name"
    # The options as the help's reader sees them: every -x and --name at
    # the start of a line of the Options section.
    listed="$("$program" --help | sed -n '/^Options:$/,/^$/p' | grep -oE '^  (-[a-zA-Z], )?--[a-z0-9-]+' |
        grep -oE -- '-{1,2}[a-zA-Z0-9-]+')"
    [[ -n "$listed" ]] || { echo "FAIL: $name: no options in --help"; failures=$((failures + 1)); }
    got="$(offered "$program" -)"
    for option in $listed; do
        expect "$name -" "$option" "$got"
    done
done

expect "qzv-script" "check" "$(offered "$bin/qzv-script" "")"
expect "qzv-ctl" "cmd" "$(offered "$bin/qzv-ctl" "")"
expect "qzv-ctl --ctl PATH" "write" "$(offered "$bin/qzv-ctl" --ctl /tmp/x.ctl "")"
expect "qzv-ctl set" "D4" "$(offered "$bin/qzv-ctl" set "")"
expect "qzv-host --reg" "$here/qzv.bash" "$(offered "$bin/qzv-host" --reg "$here/qzv.")"
expect "qzv-host --dem" "--demo" "$(offered "$bin/qzv-host" --dem)"
[[ -z "$(offered "$bin/qzv-soak" --packets "")" ]] || { echo "FAIL: a number offered files"; failures=$((failures + 1)); }

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "every option offered"

# Bash completion for the qzv programs: qzv-host, qzv-ctl, qzv-sim,
# qzv-script, qzv-usage, qzv-soak. Each program's options are read from its
# own --help (the shared layer writes one "  -x, --name VALUE" line per
# option), so completion knows what the program knows.
#
#   source tools/completion/qzv.bash

# The options section of a program's --help: one "NAME VALUE" line per
# option (VALUE empty for a flag), short forms as names of their own.
_qzv_options()
{
    "$1" --help 2>/dev/null | awk '
        /^Options:$/ { on = 1; next }
        on && /^$/ { exit }
        on && /^  -/ {
            n = split($0, w, /[ ,]+/)
            value = ""
            for (i = 2; i <= n; i++) if (w[i] !~ /^-/) { value = w[i]; break }
            for (i = 2; i <= n; i++) if (w[i] ~ /^-/) print w[i], value
        }'
}

# The request words of qzv-ctl's --help (its "Requests:" section).
_qzv_requests()
{
    "$1" --help 2>/dev/null | awk '
        /^Requests:$/ { on = 1; next }
        on && /^$/ { exit }
        on && /^  [a-z]/ { print $1 }' | sort -u
}

_qzv_complete()
{
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
    local program="${COMP_WORDS[0]}"
    local name="${program##*/}"
    local options value
    options="$(_qzv_options "$program")"
    COMPREPLY=()

    # The value of an option: a path where it names one, else nothing to offer.
    if [[ "$prev" == -* ]]; then
        value="$(awk -v o="$prev" '$1 == o { print $2 }' <<<"$options")"
        if [[ -n "$value" ]]; then
            case "$value" in
            *PATH* | *FILE* | *DEV*) COMPREPLY=($(compgen -f -- "$cur")) ;;
            *DIR*) COMPREPLY=($(compgen -d -- "$cur")) ;;
            esac
            return 0
        fi
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$(awk '{ print $1 }' <<<"$options")" -- "$cur"))
        return 0
    fi

    # The first word that is neither an option nor its value.
    local i first="" firstAt=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        local word="${COMP_WORDS[i]}"
        if [[ "$word" == -* ]]; then
            [[ -n "$(awk -v o="$word" '$1 == o { print $2 }' <<<"$options")" && "$word" != *=* ]] && ((i++))
            continue
        fi
        first="$word"
        firstAt=$i
        break
    done
    case "$name" in
    qzv-script)
        [[ -z "$first" ]] && COMPREPLY=($(compgen -W "asm dis check" -- "$cur")) ||
            COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    qzv-ctl)
        if [[ -z "$first" ]]; then
            COMPREPLY=($(compgen -W "$(_qzv_requests "$program")" -- "$cur"))
        elif ((COMP_CWORD == firstAt + 1)); then
            case "$first" in
            set | query) COMPREPLY=($(compgen -W "D0 D1 D2 D3 D4" -- "$cur")) ;;
            test-mode) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
            event) COMPREPLY=($(compgen -W "set reset" -- "$cur")) ;;
            esac
        fi
        ;;
    qzv-usage) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
    return 0
}

complete -o filenames -F _qzv_complete qzv-host qzv-ctl qzv-sim qzv-script qzv-usage qzv-soak

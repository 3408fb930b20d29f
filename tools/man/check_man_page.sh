#!/bin/sh
# A man page is current and whole: made from this very program (its
# version), naming every option its --help names, with the exit status and
# the examples as sections, and groff reads it without a warning.
# Arguments: PROGRAM PAGE GROFF.
program="$1" page="$2" groff="$3"
fail() { echo "FAIL: $page: $*"; exit 1; }
[ -s "$page" ] || fail "missing or empty"
version="$("$program" --version)"
grep -qF "\"$version\"" "$page" || fail "not made from $version"
for option in $("$program" --help | sed -n '/^Options:$/,/^$/p' | grep -oE '^  (-[a-zA-Z], )?--[a-z0-9-]+' |
    grep -oE -- '-{1,2}[a-zA-Z0-9-]+'); do
    roff="$(printf '%s' "$option" | sed 's/-/\\-/g')"
    grep -qF "\\fB$roff\\fR" "$page" || fail "no $option"
done
for section in '.SH "EXIT STATUS"' '.SH EXAMPLES' '.SH OPTIONS'; do
    grep -qxF "$section" "$page" || fail "no $section"
done
warnings="$("$groff" -man -Tutf8 -ww -z "$page" 2>&1)"
[ -z "$warnings" ] || fail "groff: $warnings"
echo "$page: current, every option"

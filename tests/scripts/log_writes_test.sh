#!/bin/bash
# Every log line of the camera program goes through the log module's bounded places: no source under src/
# writes to standard output or error itself. The media CGI program (whose standard output is its answer) and
# the command-line usage text are not log lines. The files listed in log_writes_known.txt still hold direct
# writes, as many as listed: a file that holds more, or one not listed, fails the check.
set -u
src=${1:-$(dirname "$0")/../../src}
known=$(dirname "$0")/log_writes_known.txt
pattern='(^|[^_a-zA-Z0-9:.>])(v?printf|puts|putchar|perror)[[:space:]]*\(|(v?fprintf|fputs|fwrite)[[:space:]]*\([^;]*\<std(out|err)\>|std::c(out|err)\>|\<(STDOUT|STDERR)_FILENO\>'
status=0
while read -r count file; do
    allowed=$(awk -v f="$file" '$1 == f { print $2 }' "$known")
    if [ "$count" -gt "${allowed:-0}" ]; then
        echo "$file: $count direct writes to standard output or error (${allowed:-0} known): use the log's LOG_* lines"
        grep -nE "$pattern" "$src/$file" | sed "s|^|    $file:|"
        status=1
    fi
done < <(cd "$src" && grep -rcE "$pattern" --include='*.cpp' --include='*.h' . |
    sed 's|^\./||' | awk -F: '$2 > 0 { print $2, $1 }' |
    grep -vE ' (core/log\.(cpp|h)|core/stdout_relay\.cpp|core/program_usage\.h|cgi/.*)$')
[ $status -eq 0 ] && echo "no new direct writes to standard output or error"
exit $status

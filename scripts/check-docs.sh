#!/usr/bin/env bash
# Checks the links of README.md and docs/*.md: every relative link or picture names a file of the
# tree, and every #anchor a heading of the page it points to (its GitHub form: lower case, blanks
# as -, punctuation dropped). And the exit codes that run.sh's and check-line.sh's usage list are
# those of their tables in docs/exit-codes.md, word for word but for the page's own links, written
# " ([text](target))", to where a row's causes are said. Exit 0 when all resolve and agree, 1
# naming each that does not. The test command runs it as the test docs_links.
#
#   scripts/check-docs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/usage.sh
no_options "$0" "$@"

# The anchors of a page, one a line, as GitHub makes them from its headings.
anchors() {
  awk '/^```/ { fence = !fence } !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    tr 'A-Z' 'a-z' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

bad=0
for page in README.md docs/*.md; do
  dir=$(dirname "$page")
  # Links outside code: ](target) with no scheme.
  while IFS= read -r target; do
    case "$target" in
      http://*|https://*|mailto:*) continue ;;
    esac
    file=${target%%#*}
    anchor=""
    [ "$file" != "$target" ] && anchor=${target#*#}
    if [ -z "$file" ]; then
      path=$page
    else
      path=$dir/$file
    fi
    if [ ! -e "$path" ]; then
      echo "check-docs.sh: $page: link to $target: no such file ($path)"
      bad=1
      continue
    fi
    if [ -n "$anchor" ]; then
      if [[ "$path" != *.md ]] || ! anchors "$path" | grep -qxF -- "$anchor"; then
        echo "check-docs.sh: $page: link to $target: no heading of $path makes #$anchor"
        bad=1
      fi
    fi
  done < <(sed -e 's/`[^`]*`//g' "$page" | grep -o '](\([^)]*\))' | sed -e 's/^](//' -e 's/)$//')
done

# The exit codes a script's usage lists, "CODE MEANING" a line: its lines "#   N  ...", each
# joined with the more deeply indented lines under it.
usage_codes() {
  awk 'NR == 1 { next }
       !/^#/ { exit }
       /^#   [0-9]+  / { if (row != "") print row; row = substr($0, 5); next }
       row != "" && /^#      / { sub(/^# +/, ""); row = row " " $0; next }
       { if (row != "") print row; row = "" }
       END { if (row != "") print row }' "$1" | tr -s ' '
}
# The same from the first table under the heading "## TITLE" of a page, without its backticks and
# its links.
page_codes() {
  awk -v title="$2" '/^## / { inside = ($0 == "## " title); table = 0; next }
       inside && /^\|/ { table = 1 }
       inside && table && !/^\|/ { inside = 0 }
       inside && /^\| [0-9]+ \| / { sub(/^\| /, ""); sub(/ \|$/, ""); sub(/ \| /, " "); print }' "$1" |
    sed -E 's/ \(\[[^]]*\]\([^)]*\)\)//g' | tr -d '`' | tr -s ' '
}
for script in scripts/run.sh scripts/check-line.sh; do
  if ! differ=$(diff <(usage_codes "$script") <(page_codes docs/exit-codes.md "$script")); then
    echo "check-docs.sh: $script: its usage's exit codes (<) and those of docs/exit-codes.md (>) differ:"
    echo "$differ"
    bad=1
  fi
done
exit "$bad"

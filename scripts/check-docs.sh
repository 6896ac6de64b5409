#!/usr/bin/env bash
# Checks the links of README.md and docs/*.md: every relative link or picture names a file of the
# tree, and every #anchor a heading of the page it points to (its GitHub form: lower case, blanks
# as -, punctuation dropped). Exit 0 when all resolve, 1 naming each that does not. The test
# command runs it as the test docs_links.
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
exit "$bad"

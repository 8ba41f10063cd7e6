#!/bin/sh
# Sends its user a notification of one's own through the appliance's HTTP host, with an access
# token of scope "send" (or "all") made on the page under "Access tokens".
#
#   WEXO_URL=https://appliance.example.net:8443 WEXO_TOKEN_FILE=~/.wexo-token \
#     notify-me.sh "Backup" "The nightly backup is done." [Information|Warning|Important]
#
# The token is read from WEXO_TOKEN_FILE (keep it 0600), so that it never shows in the process
# list; curl reads the header from its standard input for the same reason. Exit status 0 when
# the host took the message.
set -eu

url=${WEXO_URL:?set WEXO_URL to the page address, such as https://appliance.example.net:8443}
file=${WEXO_TOKEN_FILE:?set WEXO_TOKEN_FILE to the file that holds the token}
title=${1:?usage: notify-me.sh TITLE [MESSAGE] [LEVEL]}
message=${2:-}
level=${3:-Information}

# A JSON string of the text: backslashes and quotes escaped, line ends as \n, other control
# characters dropped.
json_string() {
	printf '%s' "$1" | tr -d '\000-\011\013-\037' |
		sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' |
		awk 'BEGIN { printf "\"" } { if (NR > 1) printf "\\n"; printf "%s", $0 } END { printf "\"" }'
}

body=$(printf '{"api":"WEXO.Core.PersonalNotification.Event","version":1,"method":"fire","params":{"package":"qor","tag":"CustomMessage","extra_info":{"title":%s,"message":%s,"level":%s}}}' \
	"$(json_string "$title")" "$(json_string "$message")" "$(json_string "$level")")

answer=$(printf 'Authorization: Bearer %s\n' "$(cat "$file")" |
	curl -sS -H @- -H 'Content-Type: application/json' --data-binary "$body" "$url/webapi/entry")
case $answer in
*'"success":true'*) exit 0 ;;
*) printf 'notify-me.sh: the appliance answered %s\n' "$answer" >&2; exit 1 ;;
esac

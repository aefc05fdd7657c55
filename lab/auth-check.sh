#!/usr/bin/env bash
# OpenVPN's user/password check for the lab servers (auth-user-pass-verify ... via-file).
# Arguments: the accounts file, then the file OpenVPN wrote (user name on line 1, password on line 2).
# Exit 0 accepts the login, anything else rejects it.
set -u
accounts=$1
credentials=$2
{ IFS= read -r user && IFS= read -r pass; } <"$credentials" || exit 1
[[ -n "$user" ]] || exit 1
while IFS= read -r line || [[ -n "$line" ]]; do
    [[ -z "$line" || "$line" == \#* || "$line" != *:* ]] && continue
    if [[ "${line%%:*}" == "$user" && "${line#*:}" == "$pass" ]]; then
        exit 0
    fi
done <"$accounts"
exit 1

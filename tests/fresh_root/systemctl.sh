#!/bin/bash
# systemctl of the fresh root (/usr/bin/systemctl, where systemd's is and
# where maintainer scripts find it: apt runs dpkg with PATH
# /usr/sbin:/usr/bin:/sbin:/bin): a shim in front of the test's init
# (init.sh), which stands in for systemd there. The README's systemctl
# lines and the maintainer scripts' deb-systemd-invoke run unchanged
# against it.
#  - What changes a unit's state (start, stop, restart, reload and their
#    kin; enable and disable with --now) goes to PID 1 through its FIFO, so
#    that the services are PID 1's children, as under systemd; its answer
#    (the output, then "exit N") comes back through a FIFO of this call.
#  - What only concerns unit files (enable, preset, disable, is-enabled,
#    mask, unmask, daemon-reload) is done here, on the files, as systemctl
#    does: "enabled" is a link in /etc/systemd/system/<target>.wants/.
#  - show gives the few properties that maintainer scripts ask for.
set -u
control=/run/fresh-init/control
etc=/etc/systemd/system
unit_dirs=(/etc/systemd/system /run/systemd/system /usr/local/lib/systemd/system /usr/lib/systemd/system /lib/systemd/system)

unit_name() {
    case $1 in
        *.service | *.socket | *.target | *.timer | *.path | *.mount | *.slice | *.scope) echo "$1" ;;
        *) echo "$1.service" ;;
    esac
}

quiet=0
now=0
value=0
verb=""
units=()
properties=()
while [ $# -gt 0 ]; do
    arg=$1
    shift
    case $arg in
        -q | --quiet) quiet=1 ;;
        --now) now=1 ;;
        --value) value=1 ;;
        -p | --property) IFS=, read -ra names <<<"$1"; properties+=("${names[@]}"); shift ;;
        --property=*) IFS=, read -ra names <<<"${arg#*=}"; properties+=("${names[@]}") ;;
        # Maintainer scripts name the running system's root and Debian's
        # preset modes.
        --root=/ | --preset-mode=*) ;;
        --system | --no-block | --no-reload | --no-pager | --no-legend | --full | -l | --no-ask-password | -f | --force | --) ;;
        --version) echo "systemd 252 (the fresh root's stand-in)"; exit 0 ;;
        -*) echo "systemctl: $arg is not emulated in the fresh root" >&2; exit 1 ;;
        *) if [ -z "$verb" ]; then verb=$arg; else units+=("$(unit_name "$arg")"); fi ;;
    esac
done

unit_file() {
    local dir
    for dir in "${unit_dirs[@]}"; do
        [ "$dir" = "$etc" ] && [ -L "$dir/$1" ] && continue  # a mask or an alias, not the unit
        [ -f "$dir/$1" ] && { echo "$dir/$1"; return 0; }
    done
    return 1
}

# The values of an [Install] key of a unit file.
install_values() {
    awk -v key="$2" '/^\[/ { install = ($0 == "[Install]"); next }
        install && index($0, key "=") == 1 { sub(/^[^=]*=/, ""); print }' "$1" | tr ' ' '\n' | sed '/^$/d'
}

is_enabled() {
    local unit=$1 file link
    [ "$(readlink "$etc/$unit" 2>/dev/null)" = /dev/null ] && { echo masked; return 1; }
    file=$(unit_file "$unit") || { echo not-found; return 1; }
    for link in "$etc"/*.wants/"$unit" "$etc"/*.requires/"$unit"; do
        if [ -L "$link" ]; then
            echo enabled
            return 0
        fi
    done
    if [ -z "$(install_values "$file" WantedBy; install_values "$file" RequiredBy)" ]; then
        echo static
        return 0
    fi
    echo disabled
    return 1
}

enable() {
    local unit=$1 file target kind link
    file=$(unit_file "$unit") || { echo "Failed to enable unit: Unit file $unit does not exist." >&2; return 1; }
    for kind in WantedBy:wants RequiredBy:requires; do
        for target in $(install_values "$file" "${kind%%:*}"); do
            link=$etc/$target.${kind#*:}/$unit
            [ -L "$link" ] && continue
            mkdir -p "$(dirname "$link")"
            ln -s "$file" "$link"
            echo "Created symlink $link → $file." >&2
        done
    done
}

disable() {
    local link
    for link in "$etc"/*.wants/"$1" "$etc"/*.requires/"$1"; do
        [ -L "$link" ] || continue
        rm -f "$link"
        echo "Removed \"$link\"." >&2
    done
}

# "systemctl show": the properties that maintainer scripts ask about
# (invoke-rc.d: LoadState, and SourcePath, which is empty for a native
# unit); the state ones come from PID 1.
show() {
    local unit=$1 file prop line load=not-found state
    file=$(unit_file "$unit") && load=loaded
    [ "$(readlink "$etc/$unit" 2>/dev/null)" = /dev/null ] && load=masked
    state=$(ask_init show "$unit" 2>&1)
    [ ${#properties[@]} -gt 0 ] || properties=(Id LoadState ActiveState MainPID UnitFileState FragmentPath SourcePath)
    for prop in "${properties[@]}"; do
        case $prop in
            Id) line=$unit ;;
            LoadState) line=$load ;;
            ActiveState | MainPID) line=$(sed -n "s/^$prop=//p" <<<"$state") ;;
            UnitFileState) line=$(is_enabled "$unit") ;;
            FragmentPath) line=${file:-} ;;
            *) line="" ;;
        esac
        if [ "$value" = 1 ]; then echo "$line"; else echo "$prop=$line"; fi
    done
}

# Sends VERB UNIT... to PID 1 and passes its answer on; its exit status.
ask_init() {
    local reply line status=1
    if [ ! -p "$control" ]; then
        echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
        return 1
    fi
    reply=$(mktemp -u /run/fresh-init/reply.XXXXXX)
    mkfifo -m 0600 "$reply"
    # Open before asking: the answer waits in it however soon it comes.
    exec 6<>"$reply"
    echo "$reply $*" >"$control"
    while IFS= read -r -u 6 line; do
        case $line in "exit "*) status=${line#exit }; break ;; esac
        case $1 in
            is-active | is-failed) [ "$quiet" = 1 ] || echo "$line" ;;
            status | show) echo "$line" ;;
            *) echo "$line" >&2 ;;
        esac
    done
    exec 6>&-
    rm -f "$reply"
    return "$status"
}

[ -n "$verb" ] || { echo "systemctl: no command given" >&2; exit 1; }
status=0
case $verb in
    daemon-reload | daemon-reexec | reset-failed) ;;
    is-enabled)
        for unit in "${units[@]}"; do
            if [ "$quiet" = 1 ]; then is_enabled "$unit" >/dev/null; else is_enabled "$unit"; fi || status=1
        done
        ;;
    # Debian's preset policy enables every unit.
    enable | reenable | preset)
        for unit in "${units[@]}"; do enable "$unit" || status=1; done
        [ "$now" = 1 ] && [ "$status" = 0 ] && { ask_init start "${units[@]}" || status=$?; }
        ;;
    disable)
        for unit in "${units[@]}"; do disable "$unit"; done
        [ "$now" = 1 ] && { ask_init stop "${units[@]}" || status=$?; }
        ;;
    show)
        for unit in "${units[@]}"; do show "$unit"; done
        ;;
    mask)
        for unit in "${units[@]}"; do ln -sf /dev/null "$etc/$unit"; done
        ;;
    unmask)
        for unit in "${units[@]}"; do
            [ "$(readlink "$etc/$unit" 2>/dev/null)" = /dev/null ] && rm -f "$etc/$unit"
        done
        ;;
    start | stop | restart | try-restart | condrestart | reload | reload-or-restart | force-reload | \
        try-reload-or-restart | is-active | is-failed | status)
        [ ${#units[@]} -gt 0 ] || { echo "systemctl: $verb needs a unit" >&2; exit 1; }
        ask_init "$verb" "${units[@]}" || status=$?
        ;;
    *)
        echo "systemctl: '$verb' is not emulated in the fresh root" >&2
        status=1
        ;;
esac
exit "$status"

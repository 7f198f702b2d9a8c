#!/bin/bash
# init SCENARIO [ARGS...]: PID 1 of the fresh root, a stand-in for systemd
# as far as a server's first steps need one. It runs SCENARIO as its child
# and meanwhile serves the root's systemctl (systemctl.sh, a shim that sends
# each request through a FIFO), starting and stopping services from the unit
# files that the packages install, the way systemd does:
#  - every Exec command is a child of PID 1, in a session of its own (systemd
#    starts each service that way; the sweeper daemon relies on it to tell a
#    service start from an orphan), with a clean environment, the unit's
#    Environment= and EnvironmentFile=, stdin from /dev/null and its output
#    appended to /var/log/fresh-root/<unit>.log;
#  - ExecCondition= (1 to 254 skips the unit), ExecStartPre=, ExecStart= by
#    Type= (forking: the command's exit status decides and PIDFile= names
#    the main process; notify: started when PIDFile= names it; simple, exec:
#    started at once; oneshot: run to its end), ExecStartPost=;
#  - stop: ExecStop= with $MAINPID, then KillSignal= to whatever is left of
#    the unit, SIGKILL after TimeoutStopSec=, then ExecStopPost=; a unit's
#    processes are those of the sessions it started (there are no control
#    groups here);
#  - the sandbox of the unit's file system, namespaces and privileges (see
#    sandbox() below), so that a unit's hardening is tried as it will run;
#  - RuntimeDirectory=, LimitNOFILE=, LimitCORE=, WorkingDirectory=, and the
#    volatile folders of tmpfiles.d ("d" lines under /run) that a boot makes.
# Other directives are not emulated (Restart=, dependencies, the system call
# filters); init names them once per unit. /run/systemd/system exists, so maintainer
# scripts take the path they take under systemd: deb-systemd-invoke asks
# systemctl, and through it this init, to start what a package enables.
# When SCENARIO ends, the units still running are stopped in the reverse
# order of their starts; the exit status is SCENARIO's, or 1 when a unit had
# to be killed to stop.
set -u
state=/run/fresh-init
logs=/var/log/fresh-root
unit_dirs=(/etc/systemd/system /run/systemd/system /usr/local/lib/systemd/system /usr/lib/systemd/system /lib/systemd/system)
service_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Lines for the test's output (fd 5 is PID 1's own standard output; during a
# request, standard output is the reply to systemctl).
say() { echo "init: $*" >&5; }

# Seconds from a systemd time span ("90", "30s", "2min", "infinity").
seconds() {
    case $1 in
        infinity) echo 3600 ;;
        *min) echo $((${1%min} * 60)) ;;
        *ms) echo 1 ;;
        *s) echo "${1%s}" ;;
        *) echo "$1" ;;
    esac
}

# Adds to (or, for an empty value, empties) a list of Exec commands, as
# systemd does with repeated assignments.
list_add() {
    local -n list=$1
    if [ -z "$2" ]; then list=(); else list+=("$2"); fi
}

parse_unit_file() {
    local file=$1 section="" line key value joined="" words
    while IFS= read -r line || [ -n "$line" ]; do
        if [[ $line == *\\ ]]; then
            joined+="${line%\\} "
            continue
        fi
        line="$joined$line"
        joined=""
        line=${line#"${line%%[![:space:]]*}"}
        case $line in "" | \#* | \;*) continue ;; \[*) section=$line; continue ;; esac
        key=${line%%=*}
        value=${line#*=}
        key=${key%"${key##*[![:space:]]}"}
        value=${value#"${value%%[![:space:]]*}"}
        if [ "$section" != "[Service]" ]; then
            case $section:$key in
                "[Unit]:Condition"* | "[Unit]:Assert"*) U_IGNORED+=("$key") ;;
            esac
            continue
        fi
        case $key in
            Type) U_TYPE=$value ;;
            PIDFile) U_PIDFILE=$value ;;
            ExecCondition) list_add U_CONDITION "$value" ;;
            ExecStartPre) list_add U_START_PRE "$value" ;;
            ExecStart) list_add U_START "$value" ;;
            ExecStartPost) list_add U_START_POST "$value" ;;
            ExecReload) list_add U_RELOAD "$value" ;;
            ExecStop) list_add U_STOP "$value" ;;
            ExecStopPost) list_add U_STOP_POST "$value" ;;
            Environment) eval "U_ENV+=($value)" ;;
            EnvironmentFile) list_add U_ENV_FILES "$value" ;;
            KillSignal) U_KILL_SIGNAL=${value#SIG} ;;
            TimeoutSec) U_TIMEOUT_START=$(seconds "$value"); U_TIMEOUT_STOP=$U_TIMEOUT_START ;;
            TimeoutStartSec) U_TIMEOUT_START=$(seconds "$value") ;;
            TimeoutStopSec) U_TIMEOUT_STOP=$(seconds "$value") ;;
            RuntimeDirectory) read -ra words <<<"$value"; U_RUNTIME_DIRS+=("${words[@]}") ;;
            RuntimeDirectoryMode) U_RUNTIME_MODE=$value ;;
            WorkingDirectory) U_WORKDIR=${value#-} ;;
            RemainAfterExit) U_REMAIN=$value ;;
            ProtectSystem) U_PROTECT_SYSTEM=$value ;;
            ProtectHome) U_PROTECT_HOME=$value ;;
            ReadWritePaths) read -ra words <<<"$value"; U_RW_PATHS+=("${words[@]}") ;;
            ReadOnlyPaths) read -ra words <<<"$value"; U_RO_PATHS+=("${words[@]}") ;;
            PrivateTmp) U_PRIVATE_TMP=$value ;;
            PrivateMounts) U_PRIVATE_MOUNTS=$value ;;
            PrivateNetwork) U_PRIVATE_NETWORK=$value ;;
            PrivateIPC) U_PRIVATE_IPC=$value ;;
            PrivateDevices) U_PRIVATE_DEVICES=$value ;;
            ProtectKernelTunables) U_PROTECT_TUNABLES=$value ;;
            NoNewPrivileges) U_NO_NEW_PRIVS=$value ;;
            CapabilityBoundingSet) read -ra words <<<"$value"; U_CAPS+=("${words[@]}") ;;
            LimitNOFILE) U_LIMITS+=("-n ${value%%:*}") ;;
            LimitCORE) U_LIMITS+=("-c ${value/infinity/unlimited}") ;;
            *) U_IGNORED+=("$key") ;;
        esac
    done <"$file"
}

# Loads unit $1 into the U_* variables: its file and drop-ins, as systemd
# finds them. 1: no such unit; 2: masked.
load_unit() {
    local name=$1 file="" dir dropin
    for dir in "${unit_dirs[@]}"; do
        if [ -e "$dir/$name" ]; then
            file=$dir/$name
            break
        fi
    done
    [ -n "$file" ] || return 1
    [ "$(readlink -f "$file")" != /dev/null ] || return 2
    U_FILE=$file U_TYPE=simple U_PIDFILE="" U_KILL_SIGNAL=TERM U_TIMEOUT_START=90 U_TIMEOUT_STOP=90
    U_RUNTIME_MODE=0755 U_WORKDIR=/ U_REMAIN=no
    U_CONDITION=() U_START_PRE=() U_START=() U_START_POST=() U_RELOAD=() U_STOP=() U_STOP_POST=()
    U_ENV=() U_ENV_FILES=() U_RUNTIME_DIRS=() U_LIMITS=() U_IGNORED=()
    U_PROTECT_SYSTEM=no U_PROTECT_HOME=no U_PRIVATE_TMP=no U_PRIVATE_MOUNTS=no U_PRIVATE_NETWORK=no U_PRIVATE_IPC=no
    U_PRIVATE_DEVICES=no U_PROTECT_TUNABLES=no U_NO_NEW_PRIVS=no U_RW_PATHS=() U_RO_PATHS=() U_CAPS=()
    parse_unit_file "$file"
    for dir in "${unit_dirs[@]}"; do
        for dropin in "$dir/$name.d"/*.conf; do
            [ -f "$dropin" ] && parse_unit_file "$dropin"
        done
    done
    if [ ${#U_IGNORED[@]} -gt 0 ] && [ ! -e "$state/units/$name.noted" ]; then
        say "$name: not emulated: $(printf '%s\n' "${U_IGNORED[@]}" | sort -u | tr '\n' ' ')"
        touch "$state/units/$name.noted"
    fi
    return 0
}

is_true() { case $1 in yes | true | on | 1) return 0 ;; *) return 1 ;; esac; }

# The unit's sandbox, as SANDBOX: words to run the command under (unshare
# for the namespaces, a shell that makes the mounts, setpriv for the
# privileges), all of which exec in turn, so that the command keeps the pid.
# ProtectSystem= yes and full, ProtectHome=, ReadWritePaths=,
# ReadOnlyPaths=, PrivateMounts=, PrivateTmp=, PrivateNetwork= (loopback
# stays down),
# PrivateIPC=, PrivateDevices=, ProtectKernelTunables=, NoNewPrivileges=
# and CapabilityBoundingSet= are made here; the system call filters are not.
sandbox() {
    # The root is a chroot, not a mount point: its propagation stays as it
    # is (private, as enter.sh made it).
    local namespaces=(--mount --propagation unchanged) mounts="" path optional caps="" cap inverted=0
    SANDBOX=()
    # A path made read-only: a bind mount of itself, remounted.
    ro() { mounts+="if [ -e $1 ]; then mount --bind $1 $1 && mount -o remount,bind,ro $1 || exit 201; fi; "; }
    case $U_PROTECT_SYSTEM in
        yes | true) ro /usr; ro /boot; ro /efi ;;
        full) ro /usr; ro /boot; ro /efi; ro /etc ;;
        no | false) ;;
        *) say "$U_FILE: ProtectSystem=$U_PROTECT_SYSTEM is not emulated" ;;
    esac
    case $U_PROTECT_HOME in
        yes | true) for path in /home /root /run/user; do
                        mounts+="if [ -d $path ]; then mount -t tmpfs -o mode=000,ro none $path || exit 201; fi; "
                    done ;;
        read-only) ro /home; ro /root; ro /run/user ;;
        tmpfs) for path in /home /root /run/user; do
                   mounts+="if [ -d $path ]; then mount -t tmpfs -o mode=0755 none $path || exit 201; fi; "
               done ;;
    esac
    if is_true "$U_PRIVATE_TMP"; then
        mounts+="mount -t tmpfs -o mode=1777 none /tmp && mount -t tmpfs -o mode=1777 none /var/tmp || exit 201; "
    fi
    if is_true "$U_PRIVATE_DEVICES"; then
        mounts+="d=\$(mktemp -d /run/fresh-init/dev.XXXXXX) && mount -t tmpfs -o mode=0755 none \$d && "
        mounts+="for n in null zero full random urandom tty; do touch \$d/\$n && mount --bind /dev/\$n \$d/\$n || exit 201; done && "
        mounts+="mount --move \$d /dev || exit 201; "
    fi
    if is_true "$U_PROTECT_TUNABLES"; then ro /proc/sys; ro /sys; fi
    for path in "${U_RO_PATHS[@]}"; do ro "${path#-}"; done
    for path in "${U_RW_PATHS[@]}"; do
        optional=0
        [ "${path:0:1}" = - ] && optional=1 && path=${path:1}
        # A bind mount takes the flags of the mount it comes from: made
        # writable again.
        if [ "$optional" = 1 ]; then
            mounts+="if [ -e $path ]; then mount --bind $path $path && mount -o remount,bind,rw $path || exit 201; fi; "
        else
            mounts+="mount --bind $path $path && mount -o remount,bind,rw $path || exit 201; "
        fi
    done
    is_true "$U_PRIVATE_NETWORK" && namespaces+=(--net)
    is_true "$U_PRIVATE_IPC" && namespaces+=(--ipc)
    is_true "$U_PRIVATE_MOUNTS" && mounts+=": private mounts; "
    if [ -n "$mounts" ] || [ ${#namespaces[@]} -gt 3 ]; then
        SANDBOX=(unshare "${namespaces[@]}" -- /bin/sh -c "$mounts"'exec "$@"' sandbox)
    fi
    if [ ${#U_CAPS[@]} -gt 0 ] || is_true "$U_NO_NEW_PRIVS"; then
        SANDBOX+=(setpriv)
        is_true "$U_NO_NEW_PRIVS" && SANDBOX+=(--no-new-privs)
        if [ ${#U_CAPS[@]} -gt 0 ]; then
            [ "${U_CAPS[0]:0:1}" = "~" ] && inverted=1
            for cap in "${U_CAPS[@]}"; do
                cap=${cap#"~"}
                cap=${cap#CAP_}
                if [ "$inverted" = 1 ]; then caps+=",-${cap,,}"; else caps+=",+${cap,,}"; fi
            done
            if [ "$inverted" = 1 ]; then caps=${caps#,}; else caps="-all$caps"; fi
            SANDBOX+=(--bounding-set "$caps")
        fi
        SANDBOX+=(--)
    fi
}

# Starts an Exec command of unit $1 as a child of PID 1 in a session of its
# own; SPAWNED is its pid, CMD_IGNORE says whether its failure counts ("-").
spawn() {
    local unit=$1 line=$2 mainpid=${3:-} script="" file optional privileged=0
    CMD_IGNORE=0
    while :; do
        case $line in
            -*) CMD_IGNORE=1; line=${line:1} ;;
            +*) privileged=1; line=${line:1} ;;
            [@:!]*) line=${line:1} ;;
            *) break ;;
        esac
    done
    SANDBOX=()
    [ "$privileged" = 1 ] || sandbox
    line=${line//%%/$'\001'}
    line=${line//%n/$unit}
    line=${line//%N/${unit%.*}}
    line=${line//%p/${unit%.*}}
    line=${line//%t//run}
    line=${line//$'\001'/%}
    for file in "${U_ENV_FILES[@]}"; do
        optional=0
        [ "${file:0:1}" = - ] && optional=1 && file=${file:1}
        if [ "$optional" = 1 ]; then
            script+="if [ -r '$file' ]; then set -a; . '$file'; set +a; fi; "
        else
            script+="set -a; . '$file' || exit 1; set +a; "
        fi
    done
    script+="exec $line"
    (
        exec </dev/null >>"$logs/$unit.log" 2>&1 3>&- 4>&- 5>&-
        cd "$U_WORKDIR" || exit 200
        for limit in "${U_LIMITS[@]}"; do ulimit $limit; done
        # Not a process group leader (no job control here), so setsid makes
        # the session without another fork: the command keeps this pid.
        exec "${SANDBOX[@]}" setsid /usr/bin/env -i PATH="$service_path" LANG=C.UTF-8 \
            ${mainpid:+MAINPID=$mainpid} "${U_ENV[@]}" /bin/sh -c "$script"
    ) &
    SPAWNED=$!
}

# Runs an Exec command of unit $1 to its end, at most $3 seconds; its exit
# status, 0 when its failure does not count.
run_to_end() {
    local unit=$1 line=$2 limit=$3 mainpid=${4:-} pid deadline status
    spawn "$unit" "$line" "$mainpid"
    pid=$SPAWNED
    deadline=$((SECONDS + limit))
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            say "$unit: '$line' did not end within $limit s: killed"
            kill -KILL "$pid" 2>/dev/null
        fi
        sleep 0.1
    done
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] && return 0
    if [ "$CMD_IGNORE" = 1 ]; then
        say "$unit: '$line' ended with status $status (ignored)"
        return 0
    fi
    say "$unit: '$line' ended with status $status"
    return "$status"
}

field() { cat "$state/units/$1/$2" 2>/dev/null; }
set_field() { echo "$3" >"$state/units/$1/$2"; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
session_of() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) && set -- ${s##*) } && echo "$4"; }
parent_of() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) && set -- ${s##*) } && echo "$2"; }

# The processes of unit $1: every process of the sessions it started.
unit_processes() {
    local sessions proc sid
    sessions=" $(field "$1" sessions) "
    for proc in /proc/[0-9]*; do
        [ "${proc#/proc/}" = 1 ] && continue
        sid=$(session_of "${proc#/proc/}") || continue
        [[ $sessions == *" $sid "* ]] && echo "${proc#/proc/}"
    done
}

# active, inactive or failed; a service whose main process has gone by
# itself has failed. Targets count as reached: the system has booted.
unit_state() {
    local unit=$1 st main
    case $unit in *.target) echo active; return ;; esac
    st=$(field "$unit" state)
    [ -n "$st" ] || st=inactive
    if [ "$st" = active ]; then
        main=$(field "$unit" mainpid)
        if [ -n "$main" ] && ! alive "$main"; then
            st=failed
            set_field "$unit" state failed
            say "$unit: main process $main has ended by itself"
        fi
    fi
    echo "$st"
}

# The volatile folders that systemd-tmpfiles makes at boot.
make_volatile_folders() {
    local file type path mode user group rest
    for file in /usr/lib/tmpfiles.d/*.conf /etc/tmpfiles.d/*.conf; do
        [ -f "$file" ] || continue
        while read -r type path mode user group rest; do
            case $type in d | D) ;; *) continue ;; esac
            case $path in /run/* | /var/run/* | /var/lock/*) ;; *) continue ;; esac
            [[ $path == *%* ]] && continue
            [ -d "$path" ] && continue
            mkdir -p "$path"
            [ "$mode" != - ] && chmod "$mode" "$path"
            chown "${user/#-/root}:${group/#-/root}" "$path" 2>/dev/null
        done <"$file"
    done
}

# Ends what is left of unit $1: KillSignal, SIGKILL after TimeoutStopSec.
# 1 when something had to be killed.
end_processes() {
    local unit=$1 procs deadline
    procs=$(unit_processes "$unit")
    [ -n "$procs" ] && kill -"$U_KILL_SIGNAL" $procs 2>/dev/null
    deadline=$((SECONDS + U_TIMEOUT_STOP))
    while procs=$(unit_processes "$unit") && [ -n "$procs" ]; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            say "$unit: still running after $U_TIMEOUT_STOP s: killed: $(for p in $procs; do echo -n "$p:$(cat /proc/$p/comm 2>/dev/null) "; done)"
            kill -KILL $procs 2>/dev/null
            sleep 0.5
            return 1
        fi
        sleep 0.1
    done
    return 0
}

fail_start() {
    local unit=$1 why=$2 line
    say "$unit: failed to start: $why"
    set_field "$unit" state failed
    end_processes "$unit"
    for line in "${U_STOP_POST[@]}"; do run_to_end "$unit" "$line" "$U_TIMEOUT_STOP"; done
    echo "Job for $unit failed: $why."
    echo "See /var/log/fresh-root/$unit.log for details."
    return 1
}

start_unit() {
    local unit=$1 line status main="" start_pid="" deadline dir
    case $unit in
        *.service) ;;
        *) say "$unit: only services are started here; nothing done"; return 0 ;;
    esac
    mkdir -p "$state/units/$unit"
    [ "$(unit_state "$unit")" = active ] && return 0
    load_unit "$unit"
    case $? in
        1) echo "Failed to start $unit: Unit $unit not found."; return 5 ;;
        2) echo "Failed to start $unit: Unit $unit is masked."; return 1 ;;
    esac
    say "starting $unit ($U_FILE, Type=$U_TYPE)"
    set_field "$unit" mainpid ""
    set_field "$unit" sessions ""
    make_volatile_folders
    for dir in "${U_RUNTIME_DIRS[@]}"; do
        install -d -m "$U_RUNTIME_MODE" "/run/$dir"
    done
    for line in "${U_CONDITION[@]}"; do
        run_to_end "$unit" "$line" "$U_TIMEOUT_START"
        status=$?
        if [ "$status" -ge 1 ] && [ "$status" -le 254 ]; then
            say "$unit: condition '$line' not met: skipped"
            set_field "$unit" state inactive
            return 0
        fi
        [ "$status" -eq 0 ] || { fail_start "$unit" "ExecCondition ended with status $status"; return; }
    done
    for line in "${U_START_PRE[@]}"; do
        run_to_end "$unit" "$line" "$U_TIMEOUT_START" ||
            { fail_start "$unit" "ExecStartPre '$line' failed"; return; }
    done
    [ ${#U_START[@]} -gt 0 ] || { fail_start "$unit" "no ExecStart"; return; }
    case $U_TYPE in
        forking)
            spawn "$unit" "${U_START[0]}"
            start_pid=$SPAWNED
            set_field "$unit" sessions "$start_pid"
            say "$unit: ExecStart '${U_START[0]}' is pid $start_pid, a child of PID 1"
            deadline=$((SECONDS + U_TIMEOUT_START))
            while kill -0 "$start_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
            if kill -0 "$start_pid" 2>/dev/null; then
                kill -KILL "$start_pid"
                fail_start "$unit" "ExecStart did not return within $U_TIMEOUT_START s"
                return
            fi
            wait "$start_pid"
            status=$?
            [ "$status" -eq 0 ] || { fail_start "$unit" "ExecStart ended with status $status"; return; }
            if [ -n "$U_PIDFILE" ]; then
                deadline=$((SECONDS + 5))
                while :; do
                    main=$(cat "$U_PIDFILE" 2>/dev/null)
                    alive "$main" && break
                    [ "$SECONDS" -lt "$deadline" ] || { fail_start "$unit" "no live process in PIDFile $U_PIDFILE"; return; }
                    sleep 0.1
                done
            fi
            ;;
        oneshot)
            for line in "${U_START[@]}"; do
                run_to_end "$unit" "$line" "$U_TIMEOUT_START" ||
                    { fail_start "$unit" "ExecStart '$line' failed"; return; }
            done
            ;;
        *)
            spawn "$unit" "${U_START[0]}"
            main=$SPAWNED
            if [ "$U_TYPE" = notify ] && [ -n "$U_PIDFILE" ]; then
                # No sd_notify here: ready once it names itself in its pid file.
                deadline=$((SECONDS + U_TIMEOUT_START))
                until [ "$(cat "$U_PIDFILE" 2>/dev/null)" = "$main" ]; do
                    alive "$main" || { wait "$main"; fail_start "$unit" "it ended with status $? before it was ready"; return; }
                    [ "$SECONDS" -lt "$deadline" ] || { fail_start "$unit" "not ready within $U_TIMEOUT_START s"; return; }
                    sleep 0.1
                done
            fi
            ;;
    esac
    set_field "$unit" mainpid "$main"
    [ -n "$main" ] && set_field "$unit" sessions "$start_pid $(session_of "$main")"
    for line in "${U_START_POST[@]}"; do
        run_to_end "$unit" "$line" "$U_TIMEOUT_START" ||
            { fail_start "$unit" "ExecStartPost '$line' failed"; return; }
    done
    if [ "$U_TYPE" = oneshot ] && [ "$U_REMAIN" != yes ]; then
        set_field "$unit" state inactive
        say "$unit: ran to its end"
        return 0
    fi
    set_field "$unit" state active
    grep -qxF "$unit" "$state/started" 2>/dev/null || echo "$unit" >>"$state/started"
    if [ -n "$main" ]; then
        say "started $unit: main pid $main, parent $(parent_of "$main"), session $(session_of "$main")"
    else
        say "started $unit"
    fi
}

# Stops unit $1 as systemd does; 0 when everything of it ended by itself
# after ExecStop and KillSignal, 1 when something had to be killed.
stop_unit() {
    local unit=$1 main line killed=0
    [ "$(unit_state "$unit")" != inactive ] || return 0
    load_unit "$unit" || return 0
    main=$(field "$unit" mainpid)
    say "stopping $unit (main pid ${main:-none})"
    if [ "$(field "$unit" state)" = active ]; then
        for line in "${U_STOP[@]}"; do run_to_end "$unit" "$line" "$U_TIMEOUT_STOP" "$main"; done
    fi
    # Whatever is left of the unit gets KillSignal at once, SIGKILL later.
    end_processes "$unit" || killed=1
    for line in "${U_STOP_POST[@]}"; do run_to_end "$unit" "$line" "$U_TIMEOUT_STOP" "$main"; done
    set_field "$unit" state inactive
    set_field "$unit" mainpid ""
    say "stopped $unit$([ "$killed" = 1 ] && echo ", after SIGKILL")"
    return "$killed"
}

reload_unit() {
    local unit=$1 line
    [ "$(unit_state "$unit")" = active ] || { echo "Failed to reload $unit: the unit is not active."; return 1; }
    load_unit "$unit"
    [ ${#U_RELOAD[@]} -gt 0 ] || { echo "Failed to reload $unit: Job type reload is not applicable for unit $unit."; return 1; }
    for line in "${U_RELOAD[@]}"; do
        run_to_end "$unit" "$line" "$U_TIMEOUT_START" "$(field "$unit" mainpid)" || return 1
    done
    say "reloaded $unit"
}

status_unit() {
    local unit=$1 st main
    mkdir -p "$state/units/$unit"
    st=$(unit_state "$unit")
    main=$(field "$unit" mainpid)
    echo "* $unit"
    load_unit "$unit" && echo "     Loaded: loaded ($U_FILE)" || echo "     Loaded: not-found"
    echo "     Active: $st"
    [ -n "$main" ] && [ "$st" = active ] && echo "   Main PID: $main ($(cat "/proc/$main/comm" 2>/dev/null))"
    [ -s "$logs/$unit.log" ] && { echo; tail -n 10 "$logs/$unit.log"; }
    [ "$st" = active ]
}

# One request of systemctl: VERB UNIT...; its output is the reply.
handle() {
    local verb=$1 unit status=0
    shift
    for unit in "$@"; do mkdir -p "$state/units/$unit"; done
    case $verb in
        start) for unit in "$@"; do start_unit "$unit" || status=$?; done ;;
        stop) for unit in "$@"; do stop_unit "$unit"; done ;;
        restart) for unit in "$@"; do stop_unit "$unit"; start_unit "$unit" || status=$?; done ;;
        try-restart | condrestart)
            for unit in "$@"; do
                [ "$(unit_state "$unit")" = active ] || continue
                stop_unit "$unit"
                start_unit "$unit" || status=$?
            done
            ;;
        reload) for unit in "$@"; do reload_unit "$unit" || status=$?; done ;;
        reload-or-restart | force-reload | try-reload-or-restart)
            for unit in "$@"; do
                load_unit "$unit" >/dev/null
                if [ "$(unit_state "$unit")" = active ] && [ ${#U_RELOAD[@]} -gt 0 ]; then
                    reload_unit "$unit" || status=$?
                elif [ "$verb" != try-reload-or-restart ] || [ "$(unit_state "$unit")" = active ]; then
                    stop_unit "$unit"
                    start_unit "$unit" || status=$?
                fi
            done
            ;;
        is-active)
            for unit in "$@"; do
                unit_state "$unit"
                [ "$(unit_state "$unit")" = active ] || status=3
            done
            ;;
        is-failed)
            status=1
            for unit in "$@"; do
                unit_state "$unit"
                [ "$(unit_state "$unit")" = failed ] && status=0
            done
            ;;
        status) for unit in "$@"; do status_unit "$unit" || status=3; done ;;
        show)
            for unit in "$@"; do
                echo "ActiveState=$(unit_state "$unit")"
                echo "MainPID=$(field "$unit" mainpid)"
            done
            ;;
        *) echo "systemctl: '$verb' is not emulated in the fresh root"; status=1 ;;
    esac
    return "$status"
}

if [ $$ -ne 1 ]; then
    echo "init: not PID 1" >&2
    exit 2
fi
exec 5>&1
mkdir -p "$state/units" "$logs" /run/lock /run/systemd/system
chmod 1777 /run/lock
mkfifo -m 0600 "$state/control"
# Open for reading and writing: requests wait in it whoever has it open.
exec 3<>"$state/control"
say "PID 1 of the fresh root; running $*"
("$@" </dev/null 3>&- 4>&- 5>&-; echo "- scenario-end $?" >&3) &

scenario_status=1
while read -r -u 3 reply verb args; do
    if [ "$verb" = scenario-end ]; then
        scenario_status=$args
        break
    fi
    read -ra units <<<"$args"
    # The reply FIFO is systemctl's; it holds it open until it has read
    # the last line ("exit N").
    if exec 4<>"$reply"; then
        handle "$verb" "${units[@]}" >&4 2>&4
        echo "exit $?" >&4
        exec 4>&-
    fi
done

say "the scenario ended with status $scenario_status; stopping the units"
killed=0
if [ -f "$state/started" ]; then
    for unit in $(tac "$state/started"); do
        stop_unit "$unit" || killed=1
    done
fi
if [ "$scenario_status" -eq 0 ] && [ "$killed" -eq 1 ]; then
    say "a unit did not stop by itself"
    exit 1
fi
exit "$scenario_status"

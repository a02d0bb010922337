# bash completion for nolvane

_nolvane() {
    local cur prev words cword split
    _init_completion -s || return

    local subcommands="start stop status logs update uninstall"
    local sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            start | stop | status | logs | update | uninstall) sub=${words[i]}; break ;;
        esac
    done

    case $prev in
        --transport | -transport)
            COMPREPLY=($(compgen -W "auto udp tcp" -- "$cur"))
            return ;;
        --conf-dir | -conf-dir)
            _filedir -d
            return ;;
        --token | -token | --server | -server | --interface | -interface | --lines | -lines)
            return ;;
    esac
    $split && return

    local flags
    case ${sub:-start} in
        start) flags="--token= --server= --interface= --conf-dir= --force-rebind --foreground --transport=" ;;
        stop) flags="" ;;
        status) flags="--json --conf-dir=" ;;
        logs) flags="--follow --lines=" ;;
        update) flags="--server= --insecure" ;;
        uninstall) flags="--conf-dir=" ;;
    esac

    if [[ $cur == -* ]]; then
        [[ -z $sub ]] && flags+=" --help --version"
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    [[ -z $sub ]] && COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
}
complete -F _nolvane nolvane

# bash completion for orrelin: commands, their options, and file names filtered by what each
# argument takes (crelt files to decrypt or inspect, key files for the key arguments).

_orrelin() {
    local cur prev words cword
    _init_completion || return

    local commands='keygen encrypt decrypt info'
    local command='' i
    for ((i = 1; i < cword; i++)); do
        if [[ " $commands " == *" ${words[i]} "* ]]; then
            command=${words[i]}
            break
        fi
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--version --help' -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    case $prev in
        --password | --sender-password)
            return # a secret: nothing to offer
            ;;
        --output)
            if [[ $command == keygen ]]; then _filedir key; else _filedir; fi
            return
            ;;
    esac

    local options
    case $command in
        keygen) options='--password --output --help' ;;
        encrypt) options='--sender-password --output --help' ;;
        decrypt) options='--password --output --help' ;;
        info) options='--help' ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # Which positional argument is being typed: count the words after the command that are
    # neither options nor an option's value.
    local position=1
    for ((i = i + 1; i < cword; i++)); do
        case ${words[i]} in
            --password | --sender-password | --output) ((i++)) ;;
            -*) ;;
            *) ((position++)) ;;
        esac
    done

    case $command:$position in
        encrypt:1) _filedir ;;
        encrypt:[23] | decrypt:[23]) _filedir key ;;
        decrypt:1 | info:1) _filedir crelt ;;
    esac
} &&
    complete -F _orrelin orrelin

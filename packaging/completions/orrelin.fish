# fish completion for orrelin: commands, their options, and file names filtered by what each
# argument takes (crelt files to decrypt or inspect, key files for the key arguments).

# The number of the positional argument being typed after the command (1 for the first).
function __orrelin_position
    set -l words (commandline -opc)
    set -l position 1
    set -l skip 0
    for word in $words[3..-1]
        if test $skip -eq 1
            set skip 0
        else if contains -- $word --password --sender-password --output
            set skip 1
        else if not string match -q -- '-*' $word
            set position (math $position + 1)
        end
    end
    echo $position
end

# True when the command is $argv[1] and the positional argument typed is one of $argv[2..].
function __orrelin_at
    __fish_seen_subcommand_from $argv[1]; or return 1
    contains -- (__orrelin_position) $argv[2..-1]
end

# The files ending in $argv[1] and the folders that may hold some, for the word being typed.
function __orrelin_files_ending
    set -l candidates (complete -C "__fish_command_without_completions "(commandline -ct | string escape))
    set -l suffix (string escape --style=regex -- $argv[1])
    string match -r -- "^[^\t]*(?:/|$suffix)(?:\t.*)?\$" $candidates
end

complete -c orrelin -f
complete -c orrelin -n __fish_use_subcommand -l version -d 'Show the version and exit'
complete -c orrelin -l help -d 'Show help and exit'

complete -c orrelin -n __fish_use_subcommand -a keygen -d 'Generate a new hybrid keypair'
complete -c orrelin -n __fish_use_subcommand -a encrypt -d 'Encrypt a file for a recipient'
complete -c orrelin -n __fish_use_subcommand -a decrypt -d 'Decrypt a file using your private key'
complete -c orrelin -n __fish_use_subcommand -a info -d 'Show encryption details for a .crelt file'

complete -c orrelin -n '__fish_seen_subcommand_from keygen' -l password -x -d 'Password to protect your private key file'
complete -c orrelin -n '__fish_seen_subcommand_from keygen' -l output -x -k -a '(__orrelin_files_ending .key)' -d 'Output filename for your private key'

complete -c orrelin -n '__fish_seen_subcommand_from encrypt' -l sender-password -x -d 'Password for your SENDER_PRIVATE_KEY'
complete -c orrelin -n '__fish_seen_subcommand_from encrypt decrypt' -l output -r -F -d 'Output file'
complete -c orrelin -n '__fish_seen_subcommand_from decrypt' -l password -x -d 'Password for your RECIPIENT_PRIVATE_KEY'

complete -c orrelin -n '__orrelin_at encrypt 1' -F
complete -c orrelin -n '__orrelin_at encrypt 2 3' -k -a '(__orrelin_files_ending .key)'
complete -c orrelin -n '__orrelin_at decrypt 2 3' -k -a '(__orrelin_files_ending .key)'
complete -c orrelin -n '__orrelin_at decrypt 1' -k -a '(__orrelin_files_ending .crelt)'
complete -c orrelin -n '__orrelin_at info 1' -k -a '(__orrelin_files_ending .crelt)'

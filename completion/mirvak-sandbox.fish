# fish completion for mirvak-sandbox
#
# mirvak-sandbox <worktree-dir> [--] <command...>: a directory (or --help,
# --version), then an optional "--", then a command completed with its own
# completion, the way sudo and env hand over.

# How many words the command line holds before the one being completed.
function __mirvak_sandbox_words
    count (commandline -opc)
end

# Whether a command comes next: a directory came first, not an option that
# ends the program.
function __mirvak_sandbox_command_follows
    set -l words (commandline -opc)
    set -q words[2]; and not contains -- $words[2] -h --help --version
end

# The command and its arguments typed so far: everything after the directory
# and an optional "--".
function __mirvak_sandbox_command
    set -l words (commandline -opc)
    set -e words[1..2]
    if test "$words[1]" = --
        set -e words[1]
    end
    # printf with no arguments would still print one empty line.
    set -q words[1]; and printf '%s\n' $words
end

# Completes the command and its arguments with the command's own completion.
function __mirvak_sandbox_complete_command
    set -l words (__mirvak_sandbox_command)
    if test (count $words) -eq 0
        __fish_complete_command
    else
        complete -C (string join -- ' ' (string escape -- $words (commandline -ct)))
    end
end

complete -c mirvak-sandbox -f
complete -c mirvak-sandbox -n 'test (__mirvak_sandbox_words) -eq 1' -s h -l help \
    -d 'Print the usage and the environment variables'
complete -c mirvak-sandbox -n 'test (__mirvak_sandbox_words) -eq 1' -l version \
    -d 'Print the version and the confinement road'
complete -c mirvak-sandbox -n 'test (__mirvak_sandbox_words) -eq 1' \
    -a '(__fish_complete_directories (commandline -ct))'
complete -c mirvak-sandbox -n '__mirvak_sandbox_command_follows; and test (__mirvak_sandbox_words) -eq 2' \
    -a -- -d 'End of the worktree argument'
complete -c mirvak-sandbox -n __mirvak_sandbox_command_follows \
    -a '(__mirvak_sandbox_complete_command)'

# fish completion for nolvane

set -l subcommands start stop status logs update uninstall
complete -c nolvane -f
complete -c nolvane -n "not __fish_seen_subcommand_from $subcommands" -a start -d 'Bring up the tunnel (the default)'
complete -c nolvane -n "not __fish_seen_subcommand_from $subcommands" -a stop -d 'Bring down the tunnel and end any running agent'
complete -c nolvane -n "not __fish_seen_subcommand_from $subcommands" -a status -d 'Show the tunnel state'
complete -c nolvane -n "not __fish_seen_subcommand_from $subcommands" -a logs -d 'Print the agent log'
complete -c nolvane -n "not __fish_seen_subcommand_from $subcommands" -a update -d 'Download the latest release and replace this program'
complete -c nolvane -n "not __fish_seen_subcommand_from $subcommands" -a uninstall -d 'Stop the agent and remove it'

complete -c nolvane -n "not __fish_seen_subcommand_from $subcommands" -s h -l help -d 'Print help'
complete -c nolvane -n "not __fish_seen_subcommand_from $subcommands" -s v -l version -d 'Print version'

# start is also what runs without a subcommand.
set -l start_cond "not __fish_seen_subcommand_from stop status logs update uninstall"
complete -c nolvane -n $start_cond -l token -x -d 'Device token (- reads standard input)'
complete -c nolvane -n $start_cond -l server -x -d 'Hub base URL'
complete -c nolvane -n $start_cond -l interface -x -d 'Tunnel interface name'
complete -c nolvane -n $start_cond -l conf-dir -x -a '(__fish_complete_directories)' -d 'State directory'
complete -c nolvane -n $start_cond -l force-rebind -d 'Re-bind this device without asking'
complete -c nolvane -n $start_cond -l foreground -d 'Stay attached instead of detaching'
complete -c nolvane -n $start_cond -l transport -x -a 'auto udp tcp' -d 'How to reach the hub'

complete -c nolvane -n '__fish_seen_subcommand_from status' -l json -d 'Print JSON'
complete -c nolvane -n '__fish_seen_subcommand_from status uninstall' -l conf-dir -x -a '(__fish_complete_directories)' -d 'State directory'
complete -c nolvane -n '__fish_seen_subcommand_from logs' -l follow -d 'Keep printing as the log grows'
complete -c nolvane -n '__fish_seen_subcommand_from logs' -l lines -x -d 'Trailing lines to print first'
complete -c nolvane -n '__fish_seen_subcommand_from update' -l server -x -d 'Hub base URL'
complete -c nolvane -n '__fish_seen_subcommand_from update' -l insecure -d 'Skip the manifest signature check'

# Reads an `orrelin [COMMAND] --help` screen and prints the rows of one kind of its tables as
# "LABEL<tab>HELP": with table=options, of every options table ("-o PATH<tab>Same as --output");
# with table=commands, of the commands table. The build puts this program into the
# completion file of each shell (so it holds no single quote).
table == "options" && /^[[:alpha:] ]*[Oo]ptions:$/ { on = 1; next }
table == "commands" && /^Commands:$/ { on = 1; next }
/^$/ { on = 0 }
on && /^  [^ ]/ {
    sub(/^ +/, "")
    gap = index($0, "  ")
    if (!gap) { print $0 "\t"; next }
    help = substr($0, gap)
    sub(/^ +/, "", help)
    print substr($0, 1, gap - 1) "\t" help
}

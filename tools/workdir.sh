# Sourced by the project's scripts that build into a folder they empty
# first.  fresh_workdir DIR TOP empties DIR only when it is safe to: DIR is
# empty, was made by one of these scripts (its marker file), or lies inside
# TOP/build, the project's scratch; any other folder (the project itself, a
# folder of the user's) is refused rather than removed.  DIR is then made,
# with the marker.
fresh_workdir() {
    local dir=$1 top=$2
    if [ -e "$dir" ]; then
        local abs scratch
        abs=$(cd "$dir" && pwd -P)
        scratch=$(mkdir -p "$top/build" && cd "$top/build" && pwd -P)
        if [ -f "$dir/.workdir" ] || [ "${abs#"$scratch"/}" != "$abs" ]; then
            rm -rf "$dir"
        elif [ -n "$(ls -A "$dir")" ]; then
            echo "$(basename "$0"): $dir is not empty and was not made by this" \
                 "script; give a new folder" >&2
            exit 2
        fi
    fi
    mkdir -p "$dir"
    touch "$dir/.workdir"
}

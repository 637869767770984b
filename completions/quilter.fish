# fish completion for quilter: the first argument is the palette, a .kcf
# file; every later one a .cel picture, each with the folders on the way.

# fish's own suffix completion, which knows quoting and ~, also lists every
# other file after the matching ones: those are left out.
function __quilter_complete -a suffix
    for candidate in (__fish_complete_suffix $suffix)
        set -l name (string split -m 1 \t -- $candidate)[1]
        if string match -qi -- "*$suffix" $name; or string match -q -- "*/" $name
            printf '%s\n' $candidate
        end
    end
end

complete -c quilter -f
complete -c quilter -n '__fish_is_nth_token 1' -a '(__quilter_complete .kcf)'
complete -c quilter -n 'not __fish_is_nth_token 1' -a '(__quilter_complete .cel)'

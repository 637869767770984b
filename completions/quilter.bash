# bash completion for quilter, installed as bash-completion's file for the
# command: the first argument is the palette, a .kcf file; every later one
# a .cel picture. Folders are offered on the way to either.

_quilter() {
  local cur ext=cel
  [ "${COMP_CWORD}" -eq 1 ] && ext=kcf
  # bash-completion's own file completion knows quoting, ~ and upper case;
  # without it (this file sourced by hand), compgen does the plain case.
  if declare -F _init_completion >/dev/null && declare -F _filedir >/dev/null; then
    local prev words cword
    _init_completion || return
    _filedir "$ext"
    return
  fi
  cur=${COMP_WORDS[COMP_CWORD]}
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X "!*.$ext" -- "$cur"))
}
complete -F _quilter quilter

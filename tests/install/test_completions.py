"""Shell completion, as each shell finds and runs it: bash (through
bash-completion's loader, and sourced by hand without it), zsh (compinit in
an interactive session on a pseudo-terminal) and fish. The files are
installed with `cmake --install` under a scratch home's ~/.local, where bash
and fish look by themselves and zsh once told. The first argument must offer
the .kcf files and the folders, every later one the .cel files and folders.

Environment: QUILTER_BUILD, the configured build folder. Run as a program
(ctest does): exits 0 when every check ran and passed, 1 on any failure, and
77 when nothing failed but a shell was missing."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("QUILTER_BUILD")
SKIPPED_EXIT = 77
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

# name: is a folder
FOLDER = {"pal.kcf": False, "old.kcf": False, "a.cel": False, "b.cel": False,
          "notes.txt": False, "readme": False, "sub": True, "my pics": True}
# the words before the one completed, what is typed of it, and what it offers
CASES = [
    ([], "", {"pal.kcf", "old.kcf", "sub", "my pics"}),
    (["pal.kcf"], "", {"a.cel", "b.cel", "sub", "my pics"}),
    (["pal.kcf", "a.cel"], "", {"a.cel", "b.cel", "sub", "my pics"}),
    (["pal.kcf"], "sub/", {"sub/x.cel"}),
    ([], "o", {"old.kcf"}),
    (["pal.kcf"], "my", {"my pics"}),
]


def offered(lines):
    """The names offered, each without the slash a shell may add to a folder."""
    return {line.split("\t")[0].rstrip("/") for line in lines if line}


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="quilter-completion-")
        cls.home = os.path.join(cls._tmp.name, "home")
        cls.prefix = os.path.join(cls.home, ".local")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       capture_output=True)
        cls.work = os.path.join(cls._tmp.name, "work")
        os.makedirs(cls.work)
        for name, folder in FOLDER.items():
            if folder:
                os.mkdir(os.path.join(cls.work, name))
            else:
                open(os.path.join(cls.work, name), "w").close()
        for name in ("x.cel", "y.txt"):
            open(os.path.join(cls.work, "sub", name), "w").close()
        # Only HOME and PATH from here, so that no setting of the user's
        # running these tests leads a shell elsewhere.
        # The program is on PATH, as it is for its user: fish completes only
        # a command it finds.
        cls.env = {"HOME": cls.home, "LC_ALL": "C.UTF-8", "TERM": "xterm",
                   "PATH": os.path.join(cls.prefix, "bin") + ":" +
                           os.environ.get("PATH", "/usr/bin:/bin")}

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def run_shell(self, command, stdin=None):
        proc = subprocess.run(command, cwd=self.work, env=self.env, input=stdin,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout

    def check_cases(self, complete):
        """`complete(words, typed)` gives the names offered."""
        for words, typed, want in CASES:
            with self.subTest(words=words, typed=typed):
                self.assertEqual(complete(words, typed), want)


# Sets up the words as bash does before it calls a completion function, and
# calls the one `complete -p quilter` names; prints what that says first.
BASH_CALL = r'''
complete -p quilter
words=(quilter "$@")
COMP_WORDS=("${words[@]}")
COMP_CWORD=$(( ${#words[@]} - 1 ))
COMP_LINE="${words[*]}"
COMP_POINT=${#COMP_LINE}
function=$(complete -p quilter | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
"$function" quilter "${words[COMP_CWORD]}" "${words[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


@unittest.skipUnless(shutil.which("bash"), "bash is not installed")
class Bash(Completion):
    def complete(self, script, words, typed):
        lines = self.run_shell(["bash", "--norc", "--noprofile", "-c", script, "bash"]
                               + words + [typed]).splitlines()
        self.assertEqual(lines[0], "complete -F _quilter quilter")
        return offered(lines[1:])

    @unittest.skipUnless(os.path.exists(BASH_COMPLETION), "bash-completion is not installed")
    def test_bash_completion_finds_it_in_the_home_and_offers_the_right_files(self):
        # bash-completion's default handler loads a command's file on its
        # first completion, as an interactive shell calls it.
        script = (". " + BASH_COMPLETION + "\n"
                  "loader=$(complete -p -D | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')\n"
                  '"$loader" quilter "" quilter || [ $? = 124 ]\n' + BASH_CALL)
        self.check_cases(lambda words, typed: self.complete(script, words, typed))

    def test_sourced_without_bash_completion_it_offers_the_right_files(self):
        script = (". " + os.path.join(self.prefix, "share", "bash-completion", "completions",
                                      "quilter") + "\n" + BASH_CALL)
        self.check_cases(lambda words, typed: self.complete(script, words, typed))


# An interactive zsh on a pseudo-terminal (zpty), told where the file is as
# the README says, completes what is typed after "quilter "; every match
# offered goes to the file $1 (with the folder it is in, -p; calls that only
# filter a list, -D, offer nothing). Tab is bound to a widget that completes
# and then writes "done" there, so the file is whole once that line is in.
ZSH_DRIVER = r"""
zmodload zsh/zpty || exit 3
out=$1 folder=$2 dir=$3 line=$4
zpty -b z zsh -f -i
zpty -w z "PS1=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() { builtin compadd \"\$@\"; offered \"\$@\" }"
zpty -w z "offered() { local -a got; local p=\${@[(I)-p]}; (( \${@[(I)-D]} )) && return; builtin compadd -O got \"\$@\"; print -rl -- \${p:+\${@[p+1]}}\${^got} >>${(q)out} }"
zpty -w z "tab() { zle expand-or-complete; print -r done >>${(q)out} }; zle -N tab; bindkey '^I' tab"
zpty -w z "cd ${(q)folder}; print re''ady"
zpty -r z junk '*ready*' || exit 4
zpty -w -n z "quilter $line"$'\t'
for i in {1..600}; do
  [[ -f $out && "$(tail -n 1 $out)" == done ]] && break
  zpty -r -t z junk
  sleep 0.05
done
zpty -d z
"""


@unittest.skipUnless(shutil.which("zsh"), "zsh is not installed")
class Zsh(Completion):
    def complete(self, words, typed):
        out = os.path.join(self._tmp.name, "zsh-%d.txt" % time.monotonic_ns())
        line = " ".join(w.replace(" ", "\\ ") for w in words + [typed])
        self.run_shell(["zsh", "-f", "-c", ZSH_DRIVER, "zsh", out, self.work,
                        os.path.join(self.prefix, "share", "zsh", "vendor-completions"), line])
        with open(out) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[-1:], ["done"], "the completion did not end")
        # compadd is given the names quoted for the command line.
        return offered(line.replace("\\ ", " ") for line in lines[:-1])

    def test_completes_in_an_interactive_session(self):
        self.check_cases(self.complete)


@unittest.skipUnless(shutil.which("fish"), "fish is not installed")
class Fish(Completion):
    def complete(self, words, typed):
        line = " ".join(w.replace(" ", "\\ ") for w in ["quilter"] + words + [typed])
        return offered(self.run_shell(["fish", "-c", 'complete -C "$argv[1]"',
                                       line]).splitlines())

    def test_fish_finds_it_in_the_home_and_offers_the_right_files(self):
        self.check_cases(self.complete)


if __name__ == "__main__":
    if not BUILD:
        sys.exit("QUILTER_BUILD must name the build folder")
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED_EXIT if result.skipped else 0)

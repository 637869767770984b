"""Converting beside other users and as root: shared sticky folders, links
and files other users leave, special files, ACLs, attributes, owners and
modes, a kill -9 at any moment, and what replacing a file cannot keep.
Tests that act as other users need root; without it they report as
skipped."""

import os
import random
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from qtest import (QUILTER, WINDOWS, QuilterCase, cannot_open, cel_bytes, cel_pixels, converted,
                   decode_pcx, file_identity, kcf_bytes, own_streams, read, stop_when,
                   write, writing_new_file)

PALETTE = kcf_bytes([(k % 16, (k * 5) % 16, (k * 11) % 16) for k in range(160)])
SMALL = cel_bytes(4, 2, b"\x12\x34\x56\x78")
NATIVE = not WINDOWS and os.path.basename(QUILTER[0]) == "quilter"
ROOT = NATIVE and os.geteuid() == 0
MISSING = [t for t in ("setpriv", "setfacl", "getfacl", "unshare") if not shutil.which(t)]
needs_root = unittest.skipUnless(
    ROOT and not MISSING,
    "needs root" if not ROOT else "needs %s (as root: apt-get install acl util-linux)"
    % ", ".join(MISSING))

# Users and a group that exist only as numbers.
ATTACKER, VICTIM, OTHER = 1001, 1002, 3000
GROUP = 2000


def as_user(uid, gid=None, groups=()):
    """The setpriv prefix that runs a command as `uid`, with only `groups`."""
    gid = uid if gid is None else gid
    extra = ["--groups=" + ",".join(str(g) for g in groups)] if groups else ["--clear-groups"]
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid] + extra


def refused(out, cel):
    return out + ": not able to write file.\n" + cel + " not converted.\n"


def node(path):
    """What a name is, link or not: enough to see that nothing touched it."""
    st = os.lstat(path)
    return (st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_nlink)


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def failure(proc, what):
    """What a probe that failed said, to show in a skip message."""
    said = (proc.stderr or b"").decode(errors="replace").strip()
    return "%s failed here (exit status %d%s)" % (what, proc.returncode,
                                                  ": " + said if said else "")


def mount_namespace_problem():
    """Why this process may not make a mount namespace of its own and
    unmount and bind-mount there (root outside a restricted container);
    "" when it may."""
    if not ROOT:
        return "needs root, for a mount namespace of its own"
    if not shutil.which("unshare"):
        return "needs unshare (util-linux), for a mount namespace of its own"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "umount -l /proc && mount --bind / /mnt"], capture_output=True)
    if probe.returncode != 0:
        return failure(probe, "unmounting /proc and bind-mounting in a mount namespace of its own")
    return ""


def fuse_problem():
    """Why no bindfs mount can be made here; "" when one can."""
    if not ROOT:
        return "needs root, to mount with bindfs"
    if not shutil.which("bindfs"):
        return "needs bindfs (as root: apt-get install bindfs fuse3)"
    if not os.path.exists("/dev/fuse"):
        return "needs /dev/fuse, which is not here"
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(d + "/r")
        os.mkdir(d + "/m")
        probe = subprocess.run(["bindfs", d + "/r", d + "/m"], capture_output=True)
        if probe.returncode != 0:
            return failure(probe, "bindfs")
        subprocess.run(["umount", d + "/m"], check=True)
    return ""


MOUNTS = mount_namespace_problem() if NATIVE else "a native quilter"
FUSE = fuse_problem() if NATIVE else "a native quilter"


@unittest.skipUnless(NATIVE, "POSIX users, modes and links; a native quilter")
class Shared(QuilterCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        write(self.path("pal.kcf"), PALETTE)
        write(self.path("small.cel"), SMALL)

    def quilter(self, *args, user=None, umask=0o022, cwd="", prefix=(), stderr=None, timeout=120):
        """Runs the converter, as `user` (a setpriv prefix) when given;
        returns its messages."""
        cmd = list(prefix) + list(user or []) + QUILTER + list(args)
        proc = subprocess.run(cmd, cwd=self.path(cwd), stdout=subprocess.PIPE,
                              stderr=stderr or subprocess.PIPE, timeout=timeout,
                              preexec_fn=lambda: os.umask(umask))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b"")
        return proc.stderr.decode() if proc.stderr is not None else ""

    def folder(self, name, mode, owner=0, group=0):
        os.mkdir(self.path(name))
        os.chown(self.path(name), owner, group)
        os.chmod(self.path(name), mode)
        return name

    def assertSmall(self, name):
        self.assertEqual(decode_pcx(read(self.path(name)))[1], cel_pixels(4, 2, SMALL[4:]))

    def test_special_files_are_left_as_they_are(self):
        os.mkfifo(self.path("fifo.pcx"))
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(self.path("sock.pcx"))
        os.symlink("fifo.pcx", self.path("link.pcx"))
        names = ["fifo", "sock", "link"]
        if ROOT:
            # A null device of the test's own: the real one is not put at risk.
            os.mknod(self.path("dev.pcx"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
            names.append("dev")
        for n in names:
            write(self.path(n + ".cel"), SMALL)
        before = {n: node(self.path(n + ".pcx")) for n in names}
        err = self.quilter("pal.kcf", *[n + ".cel" for n in names], "small.cel")
        self.assertEqual(err, "".join(refused(n + ".pcx", n + ".cel") for n in names)
                         + converted("small.cel") + "Done.\n")
        self.assertEqual({n: node(self.path(n + ".pcx")) for n in names}, before)
        self.assertSmall("small.pcx")
        sock.close()

    def test_fifo_pictures_are_never_opened(self):
        # A writer waiting for a reader goes on only once the FIFO is opened.
        os.mkfifo(self.path("wait.cel"))
        os.symlink("wait.cel", self.path("link.cel"))
        opened = []
        writer = threading.Thread(target=lambda: opened.append(os.open(self.path("wait.cel"),
                                                                       os.O_WRONLY)))
        writer.start()
        try:
            err = self.quilter("pal.kcf", "wait.cel", "link.cel")
            self.assertEqual(err, "wait.cel: Cannot open input file\nwait.cel not converted.\n"
                                  "link.cel: Cannot open input file\nlink.cel not converted.\n"
                                  "Done.\n")
            writer.join(0.5)
            self.assertTrue(writer.is_alive(), "the FIFO was opened")
        finally:
            release = os.open(self.path("wait.cel"), os.O_RDONLY | os.O_NONBLOCK)
            writer.join()
            os.close(release)
            for fd in opened:
                os.close(fd)

    def test_links_through_proc_replace_nothing(self):
        # Links to this process's own descriptors and folder: the picture,
        # the palette, standard error, a file beside the caller.
        cels = ["a%d.cel" % fd for fd in range(3, 9)]
        for fd, cel in zip(range(3, 9), cels):
            write(self.path(cel), cel_bytes(4, 2, bytes([fd] * 4)))
            os.symlink("/proc/self/fd/%d" % fd, self.path(cel[:-4] + ".pcx"))
        write(self.path("notes.txt"), b"my notes")
        write(self.path("e.cel"), SMALL)
        os.symlink("/proc/self/fd/2", self.path("e.pcx"))
        write(self.path("c.cel"), SMALL)
        os.symlink("/proc/self/cwd/notes.txt", self.path("c.pcx"))
        inputs = {n: read(self.path(n)) for n in cels + ["pal.kcf", "notes.txt", "e.cel", "c.cel"]}
        with open(self.path("log.txt"), "wb") as log:
            self.quilter("pal.kcf", *cels, "e.cel", "c.cel", stderr=log)
        lines = read(self.path("log.txt")).decode().splitlines(keepends=True)
        self.assertEqual(lines[-1], "Done.\n")
        self.assertEqual(len(lines), 2 * (len(cels) + 2) + 1)
        for i, cel in enumerate(cels + ["e.cel", "c.cel"]):
            # The batch itself sees that the palette's descriptor is an input.
            self.assertIn(lines[2 * i], (cel[:-4] + ".pcx: not able to write file.\n",
                                         cel[:-4] + ".pcx: output would replace an input file.\n"))
            self.assertEqual(lines[2 * i + 1], cel + " not converted.\n")
        self.assertEqual({n: read(self.path(n)) for n in inputs}, inputs)

    @needs_root
    def test_links_in_shared_sticky_folders_are_followed_only_where_the_kernel_would(self):
        self.folder("secret", 0o700)
        # (link owner, folder owner, followed)
        for i, (link_owner, folder_owner, followed) in enumerate(
                ((ATTACKER, 0, False), (0, 0, True), (ATTACKER, ATTACKER, True))):
            shared = self.folder("shared%d" % i, 0o1777, folder_owner)
            target = self.path("secret", "root%d.pcx" % i)
            write(target, b"secret")
            os.chmod(target, 0o600)
            write(self.path(shared, "a.cel"), SMALL)
            os.symlink(target, self.path(shared, "a.pcx"))
            os.lchown(self.path(shared, "a.pcx"), link_owner, link_owner)
            err = self.quilter("pal.kcf", shared + "/a.cel")
            if followed:
                self.assertEqual(err, converted(shared + "/a.cel") + "Done.\n", i)
                self.assertSmall("secret/root%d.pcx" % i)
            else:
                self.assertEqual(err, refused(shared + "/a.pcx", shared + "/a.cel") + "Done.\n", i)
                self.assertEqual(read(target), b"secret", i)
            self.assertTrue(os.path.islink(self.path(shared, "a.pcx")))
        # A link to a folder, on the way to the output, counts the same.
        shared = self.folder("shared", 0o1777)
        write(self.path("secret", "b.cel"), SMALL)
        os.symlink(self.path("secret"), self.path(shared, "d"))
        os.lchown(self.path(shared, "d"), ATTACKER, ATTACKER)
        err = self.quilter("pal.kcf", "shared/d/b.cel")
        self.assertEqual(err, refused("shared/d/b.pcx", "shared/d/b.cel") + "Done.\n")
        self.assertFalse(os.path.exists(self.path("secret", "b.pcx")))

    @needs_root
    def test_other_users_files_in_shared_sticky_folders_are_not_replaced(self):
        # (folder mode, folder owner, file owner, replaced)
        cases = ((0o1777, 0, ATTACKER, False), (0o1777, 0, 0, True),
                 (0o1777, ATTACKER, ATTACKER, True), (0o0777, 0, ATTACKER, True))
        for i, (mode, folder_owner, file_owner, replaced) in enumerate(cases):
            shared = self.folder("shared%d" % i, mode, folder_owner)
            write(self.path(shared, "scan.pcx"), b"")
            os.chown(self.path(shared, "scan.pcx"), file_owner, file_owner)
            os.chmod(self.path(shared, "scan.pcx"), 0o644)
            write(self.path(shared, "scan.cel"), SMALL)
            os.chmod(self.path(shared, "scan.cel"), 0o600)
            before = node(self.path(shared, "scan.pcx"))
            err = self.quilter("pal.kcf", shared + "/scan.cel")
            if replaced:
                self.assertEqual(err, converted(shared + "/scan.cel") + "Done.\n", i)
                self.assertSmall(shared + "/scan.pcx")
            else:
                self.assertEqual(err, refused(shared + "/scan.pcx", shared + "/scan.cel")
                                 + "Done.\n", i)
                self.assertEqual(node(self.path(shared, "scan.pcx")), before, i)
                self.assertEqual(read(self.path(shared, "scan.pcx")), b"", i)

    @needs_root
    def test_other_members_files_in_sticky_group_folders_are_not_replaced(self):
        # A member's file, open to all, in a sticky folder the group may write:
        # neither root nor the folder's owner replaces it, as the kernel's
        # protected_regular=2 would refuse their open. The folder owner's
        # file and the runner's own are replaced (a member may not rename
        # over the folder owner's: the sticky bit itself forbids that).
        # (folder mode, folder owner, runner, file owner, replaced)
        cases = [(mode, 0, 0, ATTACKER, False) for mode in (0o1770, 0o1775, 0o1730)]
        cases += [(0o1770, VICTIM, VICTIM, ATTACKER, False), (0o1730, VICTIM, VICTIM, ATTACKER,
                                                              False),
                  (0o1770, VICTIM, 0, VICTIM, True), (0o1770, 0, VICTIM, VICTIM, True),
                  (0o1770, VICTIM, ATTACKER, ATTACKER, True), (0o0770, 0, 0, ATTACKER, True),
                  (0o1750, 0, 0, ATTACKER, True)]
        for i, (mode, folder_owner, runner, file_owner, replaced) in enumerate(cases):
            team = self.folder("team%d" % i, mode, folder_owner, GROUP)
            write(self.path(team, "x.pcx"), b"planted")
            os.chown(self.path(team, "x.pcx"), file_owner, GROUP)
            os.chmod(self.path(team, "x.pcx"), 0o666)
            write(self.path(team, "x.cel"), SMALL)
            os.chown(self.path(team, "x.cel"), runner, GROUP)
            os.chmod(self.path(team, "x.cel"), 0o600)
            before = node(self.path(team, "x.pcx"))
            err = self.quilter("pal.kcf", team + "/x.cel",
                               user=as_user(runner, runner, [GROUP]) if runner else None)
            if replaced:
                self.assertEqual(err, converted(team + "/x.cel") + "Done.\n", cases[i])
                self.assertSmall(team + "/x.pcx")
            else:
                self.assertEqual(err, refused(team + "/x.pcx", team + "/x.cel") + "Done.\n",
                                 cases[i])
                self.assertEqual(node(self.path(team, "x.pcx")), before, cases[i])
                self.assertEqual(read(self.path(team, "x.pcx")), b"planted", cases[i])
        # A member's link there is followed, as the kernel follows it: the
        # link rule is for folders everyone may write.
        self.folder("secret", 0o700)
        write(self.path("secret", "y.pcx"), b"old")
        team = self.folder("linked", 0o1770, 0, GROUP)
        write(self.path(team, "y.cel"), SMALL)
        os.symlink(self.path("secret", "y.pcx"), self.path(team, "y.pcx"))
        os.lchown(self.path(team, "y.pcx"), ATTACKER, GROUP)
        self.assertEqual(self.quilter("pal.kcf", team + "/y.cel"),
                         converted(team + "/y.cel") + "Done.\n")
        self.assertSmall("secret/y.pcx")

    @needs_root
    def test_inputs_on_the_kernels_own_file_systems_are_refused(self):
        # Regular files to stat, with sizes that say nothing; a read of
        # /proc/kmsg waits for the kernel's next message, and takes it from
        # the system's log. Named in a user's own folder by links, or typed.
        home = self.folder("home", 0o755, ATTACKER, ATTACKER)
        targets = {"s": "/proc/self/status", "v": "/proc/version",
                   "y": "/sys/devices/system/cpu/online", "k": "/proc/kmsg"}
        for stem, target in targets.items():
            for suffix in (".kcf", ".cel"):
                os.symlink(target, self.path(home, stem + suffix))
                os.lchown(self.path(home, stem + suffix), ATTACKER, ATTACKER)
        palettes = ["home/s.kcf", "home/y.kcf", "/proc/self/status",
                    "/sys/devices/system/cpu/online", "home/k.kcf"]
        for palette in palettes:
            err = self.quilter(palette, "small.cel", timeout=20)
            self.assertEqual(err, palette + ": Cannot open input file\n")
        pictures = ["home/s.cel", "home/v.cel", "home/y.cel", "/proc/self/status", "home/k.cel"]
        err = self.quilter("pal.kcf", *pictures, timeout=20)
        self.assertEqual(err, "".join(cannot_open(p) for p in pictures) + "Done.\n")
        self.assertEqual(sorted(os.listdir(self.path(home))),
                         sorted(stem + suffix for stem in targets for suffix in (".kcf", ".cel")))

    @needs_root
    def test_set_id_bits_are_never_carried_over(self):
        group = self.folder("group", 0o2775, 0, GROUP)
        write(self.path(group, "pic.pcx"), b"left by another member")
        os.chown(self.path(group, "pic.pcx"), ATTACKER, GROUP)
        os.chmod(self.path(group, "pic.pcx"), 0o6777)
        write(self.path(group, "pic.cel"), SMALL)
        err = self.quilter("pal.kcf", "group/pic.cel", user=as_user(VICTIM, VICTIM, [GROUP]))
        self.assertEqual(err, converted("group/pic.cel") + "Done.\n")
        st = os.stat(self.path(group, "pic.pcx"))
        # The victim's now, so the victim's umask applies; no set-id bit.
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (VICTIM, GROUP, 0o755))
        # Kept owner: the permissions stay, the set-id and sticky bits go.
        os.chown(self.path(group, "pic.pcx"), ATTACKER, GROUP)
        os.chmod(self.path(group, "pic.pcx"), 0o7750)
        self.quilter("pal.kcf", "group/pic.cel")
        st = os.stat(self.path(group, "pic.pcx"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (ATTACKER, GROUP, 0o750))

    @needs_root
    def test_group_is_kept_when_the_owner_cannot_be(self):
        self.folder("team", 0o777)
        write(self.path("team", "a.pcx"), b"old")
        os.chown(self.path("team", "a.pcx"), 4000, GROUP)
        os.chmod(self.path("team", "a.pcx"), 0o660)
        write(self.path("team", "a.cel"), SMALL)
        err = self.quilter("pal.kcf", "team/a.cel", user=as_user(OTHER, OTHER, [GROUP]),
                           umask=0o002)
        self.assertEqual(err, converted("team/a.cel") + "Done.\n")
        st = os.stat(self.path("team", "a.pcx"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (OTHER, GROUP, 0o660))
        # Not a member of the old group: the caller's own group, as ever.
        os.chown(self.path("team", "a.pcx"), 4000, GROUP)
        os.chmod(self.path("team", "a.pcx"), 0o666)
        self.quilter("pal.kcf", "team/a.cel", user=as_user(OTHER), umask=0o002)
        st = os.stat(self.path("team", "a.pcx"))
        self.assertEqual((st.st_uid, st.st_gid), (OTHER, OTHER))

    def getfacl(self, path):
        return subprocess.run(["getfacl", "--absolute-names", "--omit-header", path],
                              capture_output=True, check=True).stdout

    @needs_root
    def test_access_lists_and_user_attributes_are_kept(self):
        setcap = shutil.which("setcap")
        self.folder("plain", 0o755)
        self.folder("inherit", 0o755)
        subprocess.run(["setfacl", "-d", "-m", "u:1234:r,g::-,o::-", self.path("inherit")],
                       check=True)
        for folder in ("plain", "inherit"):
            with_acl, without = self.path(folder, "a.pcx"), self.path(folder, "b.pcx")
            for name in (with_acl, without):
                write(name, b"old")
                os.chown(name, 0, GROUP)
                write(name[:-4] + ".cel", SMALL)
            os.chmod(with_acl, 0o640)
            subprocess.run(["setfacl", "-m", "u:1234:rw", with_acl], check=True)
            os.setxattr(with_acl, "user.note", b"kept")
            if setcap:
                subprocess.run([setcap, "cap_net_raw+ep", with_acl], check=True)
            subprocess.run(["setfacl", "-b", without], check=True)
            os.chmod(without, 0o644)
            acls = {n: self.getfacl(n) for n in (with_acl, without)}
            err = self.quilter("pal.kcf", folder + "/a.cel", folder + "/b.cel")
            self.assertEqual(err, converted(folder + "/a.cel", folder + "/b.cel") + "Done.\n")
            # getfacl shows each entry's effective rights: the same text is
            # the same access for owner, group, named user and others.
            self.assertEqual({n: self.getfacl(n) for n in acls}, acls, folder)
            self.assertEqual(os.getxattr(with_acl, "user.note"), b"kept")
            self.assertNotIn("security.capability", os.listxattr(with_acl))
            self.assertSmall(folder + "/a.pcx")
            self.assertSmall(folder + "/b.pcx")
        # A new output still takes the folder's default entries.
        write(self.path("inherit", "small.cel"), SMALL)
        self.quilter("pal.kcf", "inherit/small.cel")
        self.assertIn(b"user:1234:r--", self.getfacl(self.path("inherit", "small.pcx")))

    def acl_text(self, path):
        """The access ACL, entries as set, effective rights left out."""
        return subprocess.run(["getfacl", "--absolute-names", "--omit-header", "--no-effective",
                               path], capture_output=True, check=True).stdout.decode().strip()

    def both_paths(self, folder):
        """`folder` itself, where outputs are made unnamed, then a bindfs view
        of it, where FUSE has no unnamed files and they are named at once."""
        yield folder
        os.mkdir(self.path("view"))
        subprocess.run(["bindfs", self.path(folder), self.path("view")], check=True)
        try:
            yield "view"
        finally:
            subprocess.run(["umount", self.path("view")], check=True)

    @needs_root
    @unittest.skipIf(FUSE, FUSE)
    def test_a_new_output_gives_no_group_more_than_its_picture(self):
        # User 1010, whose group 100 is shared, in group 5000 too. The
        # output's group is 100, as any new file of the user's: it gets
        # what the picture gives group 100, not what it gives group 5000;
        # and an ACL'd picture's mask is not its group's rights.
        user = as_user(1010, 100, [5000])
        self.folder("home", 0o755, 1010, 100)
        # (picture, its group, its mode, its ACL, the output's mode)
        cases = [("s", 5000, 0o640, None, 0o600), ("t", 100, 0o600, "u:1012:r", 0o600),
                 ("u", 100, 0o640, None, 0o640), ("v", 5000, 0o644, None, 0o644),
                 ("w", 100, 0o640, "u:1012:rw", 0o640), ("x", 100, 0o604, "u:1012:-", 0o600)]
        for folder in self.both_paths("home"):
            for stem, group, mode, acl, _ in cases:
                cel = self.path("home", stem + ".cel")
                write(cel, SMALL)
                os.chown(cel, 1010, group)
                os.chmod(cel, mode)
                if acl:
                    subprocess.run(["setfacl", "-m", acl, cel], check=True)
            err = self.quilter("pal.kcf", *[folder + "/" + c[0] + ".cel" for c in cases],
                               user=user)
            self.assertEqual(err, converted(*[folder + "/" + c[0] + ".cel" for c in cases])
                             + "Done.\n", folder)
            for stem, _, _, _, out_mode in cases:
                pcx = self.path("home", stem + ".pcx")
                st = os.stat(pcx)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (1010, 100, out_mode), (folder, stem))
                # An ACL the folder did not give is not made up.
                self.assertNotIn("user:", self.acl_text(pcx).replace("user::", ""), (folder, stem))
                self.assertSmall("home/" + stem + ".pcx")
                os.remove(pcx)
            # Another member of group 100 reads only what the picture lets it.
            write(self.path("home", "s.cel"), SMALL)
            self.assertEqual(self.quilter("pal.kcf", folder + "/s.cel", user=user),
                             converted(folder + "/s.cel") + "Done.\n", folder)
            proc = subprocess.run(as_user(1011, 100) + ["cat", self.path("home", "s.pcx")],
                                  capture_output=True)
            self.assertNotEqual(proc.returncode, 0)
            os.remove(self.path("home", "s.pcx"))

    @needs_root
    @unittest.skipIf(FUSE, FUSE)
    def test_a_new_output_takes_the_folders_default_acl_on_every_path(self):
        # Where a folder has a default ACL, it decides a new file's access,
        # not the umask; the output gets it, narrowed to what its picture
        # gives, unnamed or named alike. An ordinary new file made there is
        # the measure.
        user = as_user(1234, 1234)
        self.folder("team", 0o777, 1234, 1234)
        subprocess.run(["setfacl", "-d", "-m", "u::rwx,g::rx,o::-,u:4321:rw,m::rwx",
                        self.path("team")], check=True)
        # (picture mode, its ACL, the output's ACL); %s is the mask an
        # ordinary new file gets: through FUSE the kernel applies the umask
        # on top of the default ACL.
        cases = [(0o644, None, "user::rw-\nuser:4321:r--\ngroup::r--\nmask::r--\nother::---"),
                 (0o666, None, "user::rw-\nuser:4321:rw-\ngroup::r--\nmask::%s\nother::---"),
                 (0o600, None, "user::rw-\nuser:4321:---\ngroup::---\nmask::---\nother::---"),
                 (0o600, "u:4321:rw", "user::rw-\nuser:4321:rw-\ngroup::---\nmask::%s\n"
                                      "other::---")]
        for folder in self.both_paths("team"):
            subprocess.run(user + ["sh", "-c", "umask 022; : > %s/ordinary" % folder],
                           cwd=self.dir, check=True)
            ordinary = self.acl_text(self.path("team", "ordinary"))
            mask = "rw-" if folder == "team" else "r--"
            self.assertEqual(ordinary, "user::rw-\nuser:4321:rw-\ngroup::r-x\nmask::%s\n"
                                       "other::---" % mask)
            os.remove(self.path("team", "ordinary"))
            for i, (mode, acl, expected) in enumerate(cases):
                cel = self.path("team", "p%d.cel" % i)
                write(cel, SMALL)
                # Its own access only, not the folder's.
                subprocess.run(["setfacl", "-b", cel], check=True)
                os.chown(cel, 1234, 1234)
                os.chmod(cel, mode)
                if acl:
                    subprocess.run(["setfacl", "-m", acl, cel], check=True)
                err = self.quilter("pal.kcf", folder + "/p%d.cel" % i, user=user, umask=0o022)
                self.assertEqual(err, converted(folder + "/p%d.cel" % i) + "Done.\n")
                pcx = self.path("team", "p%d.pcx" % i)
                self.assertEqual(self.acl_text(pcx), expected.replace("%s", mask),
                                 (folder, oct(mode), acl))
                self.assertEqual(stat.S_IMODE(os.stat(pcx).st_mode) & 0o007, 0, folder)
                self.assertSmall("team/p%d.pcx" % i)
                # User 4321 reads what it may of the picture; anyone else
                # nothing.
                for uid, reads in ((4321, mode & 0o004 or acl), (4322, False)):
                    proc = subprocess.run(as_user(uid) + ["cat", pcx], capture_output=True)
                    self.assertEqual(proc.returncode == 0, bool(reads), (folder, uid, oct(mode)))
                os.remove(pcx)

    @unittest.skipIf(FUSE, FUSE)
    def test_file_systems_that_refuse_chmod(self):
        self.folder("real", 0o755)
        self.folder("mnt", 0o755)
        subprocess.run(["bindfs", "--chmod-deny", self.path("real"), self.path("mnt")], check=True)
        try:
            for name, mode in (("a", 0o644), ("b", 0o400)):
                write(self.path("real", name + ".pcx"), b"old")
                os.chmod(self.path("real", name + ".pcx"), mode)
                write(self.path("real", name + ".cel"), SMALL)
            err = self.quilter("pal.kcf", "mnt/a.cel", "mnt/b.cel")
            # The new file, made for its owner alone, gives nobody more than
            # the 0644 one did; but it would let the owner write a 0400 one.
            self.assertEqual(err, converted("mnt/a.cel") + refused("mnt/b.pcx", "mnt/b.cel")
                             + "Done.\n")
            self.assertSmall("real/a.pcx")
            self.assertEqual(read(self.path("real", "b.pcx")), b"old")
            self.assertEqual(sorted(os.listdir(self.path("real"))),
                             ["a.cel", "a.pcx", "b.cel", "b.pcx"])
        finally:
            subprocess.run(["umount", self.path("mnt")], check=True)

    @unittest.skipIf(FUSE, FUSE)
    def test_every_ending_signal_cleans_up_a_named_temporary(self):
        # FUSE has no unnamed files: the output is written under a name.
        self.folder("real", 0o755)
        self.folder("mnt", 0o755)
        write(self.path("real", "big.cel"), cel_bytes(32767, 2048, random.Random(3).randbytes(
            16384 * 2048)))
        subprocess.run(["bindfs", self.path("real"), self.path("mnt")], check=True)
        try:
            for sig in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGXCPU,
                        signal.SIGVTALRM, signal.SIGUSR2):
                proc = subprocess.Popen(QUILTER + ["pal.kcf", "mnt/big.cel"], cwd=self.dir,
                                        stderr=subprocess.DEVNULL,
                                        preexec_fn=no_core)
                # Held while its temporary is there and the output is not.
                stop_when(proc, lambda: "big.pcx" not in os.listdir(self.path("real")) and any(
                    n.startswith(".quilter-") for n in os.listdir(self.path("real"))))
                # Until commit, nobody but its owner may read it.
                temp = [n for n in os.listdir(self.path("real")) if n.startswith(".quilter-")]
                self.assertEqual(stat.S_IMODE(os.stat(self.path("real", temp[0])).st_mode), 0o600)
                proc.send_signal(sig)
                proc.send_signal(signal.SIGCONT)
                self.assertEqual(proc.wait(timeout=60), -sig)
                # FUSE hides a file removed while open, until it is closed.
                deadline = time.monotonic() + 10
                while os.listdir(self.path("real")) != ["big.cel"] and \
                        time.monotonic() < deadline and all(
                        n == "big.cel" or n.startswith(".fuse_hidden")
                        for n in os.listdir(self.path("real"))):
                    time.sleep(0.01)
                self.assertEqual(os.listdir(self.path("real")), ["big.cel"], sig)
        finally:
            subprocess.run(["umount", self.path("mnt")], check=True)

    def test_kill_9_never_leaves_a_new_output_under_another_name(self):
        names = ["p%03d.cel" % i for i in range(400)]
        for n in names:
            write(self.path(n), SMALL)
        rng = random.Random(5)
        for _ in range(150):
            proc = subprocess.Popen(QUILTER + ["pal.kcf"] + names, cwd=self.dir,
                                    stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.002, 0.03))
            proc.kill()
            proc.wait()
            left = set(self.files()) - set(names) - {"pal.kcf", "small.cel"}
            for n in left:
                self.assertTrue(n.endswith(".pcx") and n[:-4] + ".cel" in names, n)
                self.assertSmall(n)
                os.remove(self.path(n))

    @unittest.skipIf(MOUNTS, MOUNTS)
    def test_kill_9_without_proc_leaves_nothing(self):
        write(self.path("big.cel"), cel_bytes(32767, 4096, random.Random(4).randbytes(
            16384 * 4096)))
        script = 'umount -l /proc && exec "$@"'
        proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                 "sh"] + QUILTER + ["pal.kcf", "big.cel"], cwd=self.dir,
                                stderr=subprocess.DEVNULL)
        # Writing, seen from here, where /proc is still there: an output of
        # this folder's file system, told by what it is, not by its path.
        folder = os.stat(self.dir).st_dev
        known = own_streams() | {file_identity(os.stat(self.path(n)))
                                 for n in ("big.cel", "pal.kcf")}
        # Held mid-write, uncommitted, so that the kill is certain to come then.
        stop_when(proc, lambda: writing_new_file(proc.pid, folder, known)
                  and not os.path.lexists(self.path("big.pcx")))
        proc.kill()
        proc.wait()
        self.assertEqual(self.files(), ["big.cel", "pal.kcf", "small.cel"])

    @needs_root
    def test_what_replacing_cannot_keep(self):
        # A writable output in a folder that is not: refused, kept.
        self.folder("ro", 0o755, ATTACKER)
        write(self.path("ro", "a.cel"), SMALL)
        write(self.path("ro", "a.pcx"), b"old")
        os.chown(self.path("ro", "a.pcx"), ATTACKER, ATTACKER)
        os.chmod(self.path("ro", "a.pcx"), 0o666)
        os.chmod(self.path("ro"), 0o555)
        err = self.quilter("pal.kcf", "ro/a.cel", user=as_user(ATTACKER))
        self.assertEqual(err, refused("ro/a.pcx", "ro/a.cel") + "Done.\n")
        self.assertEqual(read(self.path("ro", "a.pcx")), b"old")
        # Another user's 0666 file in a sticky folder: refused, kept.
        self.folder("tmp", 0o1777)
        write(self.path("tmp", "a.cel"), SMALL)
        write(self.path("tmp", "a.pcx"), b"theirs")
        os.chown(self.path("tmp", "a.pcx"), ATTACKER, ATTACKER)
        os.chmod(self.path("tmp", "a.pcx"), 0o666)
        err = self.quilter("pal.kcf", "tmp/a.cel", user=as_user(VICTIM))
        self.assertEqual(err, refused("tmp/a.pcx", "tmp/a.cel") + "Done.\n")
        self.assertEqual(read(self.path("tmp", "a.pcx")), b"theirs")
        # Several names of one file: the output's name gets the new picture,
        # the others keep the old one.
        write(self.path("small.pcx"), b"old")
        os.link(self.path("small.pcx"), self.path("twin.pcx"))
        self.assertEqual(self.quilter("pal.kcf", "small.cel"), converted("small.cel") + "Done.\n")
        self.assertSmall("small.pcx")
        self.assertEqual(read(self.path("twin.pcx")), b"old")
        self.assertEqual(os.stat(self.path("small.pcx")).st_nlink, 1)

    @unittest.skipIf(MOUNTS, MOUNTS)
    def test_an_output_with_a_file_mounted_on_it_is_refused(self):
        # Renaming over a mount point fails: refused, both files kept.
        write(self.path("small.pcx"), b"under")
        write(self.path("mounted"), b"mounted")
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                               'mount --bind mounted small.pcx && "$@"; cat small.pcx', "sh"]
                              + QUILTER + ["pal.kcf", "small.cel"], cwd=self.dir,
                              capture_output=True, timeout=60)
        self.assertEqual(proc.stderr.decode(), refused("small.pcx", "small.cel") + "Done.\n")
        self.assertEqual(proc.stdout, b"mounted")
        self.assertEqual((read(self.path("small.pcx")), read(self.path("mounted"))),
                         (b"under", b"mounted"))


if __name__ == "__main__":
    unittest.main()

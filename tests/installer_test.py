#!/usr/bin/env python3
"""Tests of the Windows installer under Wine, in Wine prefixes of the
test's own, a 64-bit and a 32-bit one: the pages a user clicks through
(under Xvfb), a silent install for the current user and for all users, the
program of the prefix's Windows (64-bit or 32-bit) converting a folder, the
files, icons, PATH and Explorer's entries it makes, stripped programs,
Explorer's "Convert measurement files here" run as Explorer runs it in
folders with names the command line could misread, an upgrade in place, an
install over an earlier one of another kind or in another folder that leaves
one, the program chosen by the machine's type, a silent uninstall that
leaves nothing behind, and one while a launcher's window is open.

Usage: installer_test.py --installer measconv-VERSION-win32-setup.exe
                         --verb-runner explorer_verb.exe --version VERSION
                         [--pages-program installer_pages.exe] [--icon measconv.ico]
                         [--installer-32-only measconv-VERSION-win32-setup.exe]

Without a display it runs itself again under xvfb-run."""

import argparse
import getpass
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from skip_reasons import SkipReasonsRunner

HEADER = b"".join(b"header line %d\tneutral text\t%d\n" % (n, n) for n in range(1, 22))
MEASUREMENT = HEADER + b"0.000\t1.5\t2.5\n0.001\t1.6\t2.6\n"
CONVERTED = b"1.5, 2.5\r\n1.6, 2.6\r\n"
VERB = "Convert measurement files here"
VERB_KEY = "measconv.convert"
USER_ENVIRONMENT = r"HKCU\Environment"
SYSTEM_ENVIRONMENT = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\measconv"
CLOSE_PROMPT = b"\r\nPress any key to close this window"
# IMAGE_FILE_HEADER.Machine of each Wine architecture's program.
MACHINES = {"win64": 0x8664, "win32": 0x14C}
# IMAGE_FILE_MACHINE_ARM64, for the installer's scripted machine type.
ARM64 = 0xAA64
PENDING_RENAMES = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager"
# ERROR_SUCCESS_REBOOT_REQUIRED: a restart finishes the uninstall. Wine
# gives Linux an exit status's low 8 bits.
RESTART_FINISHES = 3010 & 0xFF
# ERROR_ELEVATION_REQUIRED, as the installer ends where it needs rights.
NEEDS_ADMINISTRATOR = 740 & 0xFF
ON_CI = os.environ.get("CI") == "true" and os.geteuid() == 0

# Folder names that a command line could misread: each must be converted
# in that folder and only there.
FOLDER_NAMES = ["with blanks", "a&b", "(paren)", "caret^x", "bang!x", "semi;colon", "comma,x", "eq=x",
                "percent%", "%USERPROFILE%", "100%x%", "%PATH%&dir", "Messdaten_ä",
                "a&b (100%x%) %USERPROFILE% ^!;,="]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Installer(unittest.TestCase):
    """In a 64-bit prefix, as nearly every Windows is."""
    installer = None
    installer_32_only = None
    verb_runner = None
    pages_program = None
    icon = None
    version = None
    arch = "win64"
    folder_names = FOLDER_NAMES

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="measconv-installer-")
        cls.env = dict(os.environ, WINEPREFIX=os.path.join(cls.root, "prefix"), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH=cls.arch)
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineboot", "--init"], env=cls.env, check=True, **quiet)
        # One server for the whole test, so that each program starts at once.
        cls.server = subprocess.Popen(["wineserver", "-p", "-f"], env=cls.env, **quiet)
        cls.drive_c = os.path.join(cls.env["WINEPREFIX"], "drive_c")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env)
        cls.server.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    def wine(self, *command, env=None, stdin=b"", cwd=None):
        return subprocess.run(["wine"] + list(command), env=dict(self.env, **(env or {})), input=stdin,
                              capture_output=True, timeout=300, cwd=cwd)

    def view(self):
        """The registry's view of the native programs: the wine command's
        reg is a 32-bit program, which sees the 32-bit view by default."""
        return ["/reg:64"] if self.arch == "win64" else []

    def reg_query(self, key, value=None):
        """The data of a value, or None where there is none."""
        selector = ["/ve"] if value is None else ["/v", value]
        result = self.wine("reg", "query", key, *selector, *self.view())
        if result.returncode != 0:
            return None
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split("    ")
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                return parts[2] if len(parts) > 2 else ""
        return None

    def key_exists(self, key):
        return self.wine("reg", "query", key, *self.view()).returncode == 0

    def set_path(self, key, value):
        self.assertEqual(self.wine("reg", "add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", value,
                                   "/f").returncode, 0)

    def run_command(self, command, folder="C:\\", background=False, stdin=b"\n", env=None):
        env = dict(env or {}, MEASCONV_TEST_VERB_COMMAND=command, MEASCONV_TEST_VERB_FOLDER=folder)
        if background:
            env["MEASCONV_TEST_VERB_BACKGROUND"] = "1"
        return self.wine(self.verb_runner, env=env, stdin=stdin)

    def install(self, *switches, env=None):
        result = self.wine(self.installer, "/S", *switches, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)

    def uninstall(self, classes, directory, env=None):
        command = self.reg_query(classes + "\\" + UNINSTALL, "QuietUninstallString")
        self.assertIsNotNone(command)
        self.assertEqual(self.run_command(command, env=env).returncode, 0)
        # The uninstaller goes on in a copy of itself, so that it can remove
        # the folder it was started from: the folder going is its end.
        self.wait_until(lambda: not os.path.exists(directory))

    @staticmethod
    def wait_until(condition):
        """Waits for what an uninstaller's copy of itself does, then a
        second more for it to end."""
        deadline = time.monotonic() + 120
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(1)

    def assert_installed(self, directory, classes, environment, path_before, machine=None):
        files = ["LICENSE.txt", "README.txt", "measconv-here.exe", "measconv.exe", "uninstall.exe"]
        self.assertEqual(sorted(os.listdir(directory)), files)
        windows_directory = self.reg_query(classes + "\\" + UNINSTALL, "InstallLocation")
        self.assertEqual(self.reg_query(environment, "Path"), path_before + ";" + windows_directory)
        entries = {name: self.reg_query(classes + "\\" + UNINSTALL, name)
                   for name in ("DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "UninstallString",
                                "QuietUninstallString", "EstimatedSize")}
        self.assertEqual(entries["DisplayName"], "measconv")
        self.assertEqual(entries["DisplayVersion"], self.version)
        self.assertEqual(entries["Publisher"], "The measconv authors")
        self.assertEqual(entries["DisplayIcon"], windows_directory + "\\measconv.exe")
        self.assert_has_icon(os.path.join(directory, "measconv.exe"))
        self.assert_has_icon(os.path.join(directory, "uninstall.exe"))
        for program in ("measconv.exe", "measconv-here.exe"):
            self.assertEqual(self.machine(os.path.join(directory, program)), machine or MACHINES[self.arch],
                             program)
            self.assertEqual(self.debug_sections(os.path.join(directory, program)), [], program)
        self.assert_converts(os.path.join(directory, "measconv.exe"))
        self.assertTrue(entries["UninstallString"].startswith('"%s\\uninstall.exe"' % windows_directory))
        self.assertIn("/S", entries["QuietUninstallString"])
        size = sum(os.path.getsize(os.path.join(directory, name)) for name in files)
        self.assertEqual(int(entries["EstimatedSize"], 16), (size + 1023) // 1024)
        for parent in ("Directory", "Directory\\Background"):
            key = "%s\\Software\\Classes\\%s\\shell\\%s" % (classes, parent, VERB_KEY)
            self.assertEqual(self.reg_query(key), VERB)
            self.assertEqual(self.reg_query(key + "\\command"), '"%s\\measconv-here.exe" "%%V"' % windows_directory)
        return windows_directory

    def assert_has_icon(self, program):
        """The program carries every image of the project's icon among its
        RT_ICON resources: Debian's python3-pefile reads them."""
        check = ("import pefile, struct, sys\n"
                 "pe = pefile.PE(sys.argv[1])\n"
                 "icons = set()\n"
                 "for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:\n"
                 "    if kind.id == 3:\n"
                 "        for entry in kind.directory.entries:\n"
                 "            for language in entry.directory.entries:\n"
                 "                d = language.data.struct\n"
                 "                icons.add(pe.get_data(d.OffsetToData, d.Size))\n"
                 "ico = open(sys.argv[2], 'rb').read()\n"
                 "count = struct.unpack_from('<H', ico, 4)[0]\n"
                 "images = [ico[o:o + s] for s, o in (struct.unpack_from('<II', ico, 6 + 16 * n + 8)\n"
                 "                                    for n in range(count))]\n"
                 "sys.exit(0 if images and all(image in icons for image in images) else 1)\n")
        result = subprocess.run(["/usr/bin/python3", "-c", check, program, self.icon], capture_output=True)
        self.assertEqual(result.returncode, 0, "%s lacks the project's icon: %r" % (program, result.stderr))

    @staticmethod
    def debug_sections(program):
        """The names of a program's debug sections, as Debian's
        python3-pefile reads them: none in a stripped program."""
        # A name longer than 8 bytes, as .debug_info, is "/OFFSET" into the
        # string table after the COFF symbols.
        check = ("import pefile, sys\n"
                 "pe = pefile.PE(sys.argv[1], fast_load=True)\n"
                 "data = pe.__data__\n"
                 "strings = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols\n"
                 "def name(section):\n"
                 "    n = section.Name.rstrip(b'\\0')\n"
                 "    if n.startswith(b'/'):\n"
                 "        start = strings + int(n[1:])\n"
                 "        n = data[start:data.find(b'\\0', start)]\n"
                 "    return n.decode('ascii', 'replace')\n"
                 "print(' '.join(n for n in map(name, pe.sections) if n.startswith('.debug')))\n")
        result = subprocess.run(["/usr/bin/python3", "-c", check, program], capture_output=True, check=True)
        return result.stdout.decode().split()

    @staticmethod
    def machine(program):
        with open(program, "rb") as f:
            data = f.read(4096)
        header = int.from_bytes(data[0x3C:0x40], "little")
        return int.from_bytes(data[header + 4:header + 6], "little")

    def assert_converts(self, program):
        """The installed program run in a folder: its data files exactly."""
        folder = tempfile.mkdtemp(prefix="convert-", dir=self.root)
        for name in ("a.lvm", "b.lvm"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(MEASUREMENT)
        result = self.wine(program, cwd=folder)
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"a.lvm, a.dat\r\n\r\nb.lvm, b.dat\r\n\r\n", b"", 0))
        self.assertEqual(sorted(os.listdir(folder)), ["a.dat", "a.lvm", "b.dat", "b.lvm"])
        for name in ("a.dat", "b.dat"):
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), CONVERTED, name)
        shutil.rmtree(folder)

    def assert_uninstalled(self, directory, classes, environment, path_before):
        self.assertFalse(os.path.exists(directory), directory)
        self.assertEqual(self.reg_query(environment, "Path"), path_before)
        for key in (UNINSTALL, "Software\\measconv", "Software\\Classes\\Directory\\shell\\" + VERB_KEY,
                    "Software\\Classes\\Directory\\Background\\shell\\" + VERB_KEY):
            self.assertFalse(self.key_exists(classes + "\\" + key), key)

    def test_for_the_current_user(self):
        # Longer than the 1024 characters of an NSIS string, and with an
        # entry of another case that must stay.
        path_before = ";".join(["C:\\tools\\bin"] + ["C:\\lab\\instruments\\driver %03d\\bin" % n
                                                      for n in range(60)])
        self.set_path(USER_ENVIRONMENT, path_before)
        directory = os.path.join(self.drive_c, "users", getpass.getuser(), "AppData", "Local", "Programs",
                                 "measconv")
        self.install()
        self.assert_installed(directory, "HKCU", USER_ENVIRONMENT, path_before)
        # Installed again: upgraded in place, PATH as it was after the first.
        self.install()
        self.assert_installed(directory, "HKCU", USER_ENVIRONMENT, path_before)
        self.check_explorer_entries("HKCU")
        self.uninstall("HKCU", directory)
        self.assert_uninstalled(directory, "HKCU", USER_ENVIRONMENT, path_before)

    def test_for_all_users(self):
        path_before = self.reg_query(SYSTEM_ENVIRONMENT, "Path")
        # The 64-bit program goes to the 64-bit Program Files.
        directory = os.path.join(self.drive_c, "Program Files", "measconv")
        self.install("/ALLUSERS")
        self.assert_installed(directory, "HKLM", SYSTEM_ENVIRONMENT, path_before)
        self.uninstall("HKLM", directory)
        self.assert_uninstalled(directory, "HKLM", SYSTEM_ENVIRONMENT, path_before)

    def test_an_install_for_all_users_is_uninstalled_by_a_double_click(self):
        path_before = self.reg_query(SYSTEM_ENVIRONMENT, "Path")
        # The 64-bit program goes to the 64-bit Program Files.
        directory = os.path.join(self.drive_c, "Program Files", "measconv")
        self.install("/ALLUSERS")
        windows_directory = self.assert_installed(directory, "HKLM", SYSTEM_ENVIRONMENT, path_before)
        # Started unelevated, without /ALLUSERS, as a double-click or "Apps &
        # features" starts it: it asks for the rights itself. Wine runs every
        # program as administrator, so a user's account and the request go
        # through the uninstaller's test settings.
        requests = os.path.join(self.root, "elevation.log")
        self.wine(os.path.join(directory, "uninstall.exe"), "/S",
                  env={"MEASCONV_INSTALLER_TEST_ACCOUNT": "User",
                       "MEASCONV_INSTALLER_TEST_ELEVATION": windows_path(requests)})
        self.wait_until(lambda: os.path.exists(requests))
        with open(requests, "rb") as f:
            self.assertEqual(f.read(), b'runas "%s\\uninstall.exe" /S /ALLUSERS\r\n' % windows_directory.encode())
        self.assert_installed(directory, "HKLM", SYSTEM_ENVIRONMENT, path_before)
        # As an administrator's double-click: no switch but /S, and nothing
        # of the install left.
        self.wine(os.path.join(directory, "uninstall.exe"), "/S")
        self.wait_until(lambda: not os.path.exists(directory))
        self.assert_uninstalled(directory, "HKLM", SYSTEM_ENVIRONMENT, path_before)

    def test_an_install_of_the_32_bit_program_alone_is_upgraded_into_one(self):
        # What an installer without the 64-bit program left on 64-bit
        # Windows: Program Files (x86), the registry's 32-bit view.
        if self.installer_32_only is None:
            if ON_CI:
                self.fail("no --installer-32-only given")
            self.skipTest("no --installer-32-only given")
        path_before = self.reg_query(SYSTEM_ENVIRONMENT, "Path")
        old = os.path.join(self.drive_c, "Program Files (x86)", "measconv")
        result = self.wine(self.installer_32_only, "/S", "/ALLUSERS")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(old, "measconv.exe")))
        self.assertEqual(self.wine("reg", "query", "HKLM\\" + UNINSTALL, "/reg:32").returncode, 0)
        self.install("/ALLUSERS")
        directory = os.path.join(self.drive_c, "Program Files", "measconv")
        self.assert_installed(directory, "HKLM", SYSTEM_ENVIRONMENT, path_before)
        self.assertFalse(os.path.exists(old), old)
        for key in (UNINSTALL, "Software\\measconv"):
            self.assertNotEqual(self.wine("reg", "query", "HKLM\\" + key, "/reg:32").returncode, 0, key)
        self.uninstall("HKLM", directory)
        self.assert_uninstalled(directory, "HKLM", SYSTEM_ENVIRONMENT, path_before)

    def test_an_install_for_the_user_over_one_of_the_32_bit_program_for_all_users(self):
        if self.installer_32_only is None:
            if ON_CI:
                self.fail("no --installer-32-only given")
            self.skipTest("no --installer-32-only given")
        system_path = self.reg_query(SYSTEM_ENVIRONMENT, "Path")
        user_path = "C:\\tools\\bin"
        self.set_path(USER_ENVIRONMENT, user_path)
        old = os.path.join(self.drive_c, "Program Files (x86)", "measconv")
        result = self.wine(self.installer_32_only, "/S", "/ALLUSERS")
        self.assertEqual(result.returncode, 0, result.stderr)
        directory = os.path.join(self.drive_c, "users", getpass.getuser(), "AppData", "Local", "Programs",
                                 "measconv")
        # Removing an install for all users needs an administrator: a user
        # is told so, and nothing changes.
        result = self.wine(self.installer, "/S", env={"MEASCONV_INSTALLER_TEST_ACCOUNT": "User"})
        self.assertEqual(result.returncode, NEEDS_ADMINISTRATOR)
        self.assertFalse(os.path.exists(directory))
        self.assertTrue(os.path.exists(os.path.join(old, "measconv.exe")))
        self.assertEqual(len(self.places()), 1)
        self.install()
        windows_directory = self.assert_installed(directory, "HKCU", USER_ENVIRONMENT, user_path)
        self.assertFalse(os.path.exists(old), old)
        self.assertEqual(self.places(), [("HKCU", windows_directory)])
        self.assertEqual(self.reg_query(SYSTEM_ENVIRONMENT, "Path"), system_path)
        self.assertEqual(self.path_entries(), [windows_directory])
        self.uninstall("HKCU", directory)
        self.assert_uninstalled(directory, "HKCU", USER_ENVIRONMENT, user_path)

    def test_the_setup_program_carries_the_project_icon(self):
        self.assert_has_icon(self.installer)

    def test_the_pages_a_user_clicks_through(self):
        if self.pages_program is None or "DISPLAY" not in os.environ:
            if ON_CI:
                self.fail("no display for the installer's pages (Debian: xvfb)")
            self.skipTest("no display for the installer's pages (Debian: xvfb)")
        path_before = "C:\\tools\\bin"
        self.set_path(USER_ENVIRONMENT, path_before)
        result = self.wine(self.pages_program, env={"MEASCONV_TEST_INSTALLER": windows_path(self.installer)})
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode("utf-8").replace("\r\n", "\n").split("\n")
        pages = []
        for line in lines:
            if line.startswith("page "):
                pages.append([line])
            elif pages and line:
                pages[-1].append(line)
        self.assertEqual(lines[-2:], ["exit 0", ""], result.stdout)
        titles = [page[0] for page in pages]
        self.assertEqual(titles, ["page measconv %s Setup" % self.version] * 4, "welcome, licence, folder, finish")
        seen = [line[len("seen "):] for line in lines if line.startswith("seen ")]
        # The licence is shown, not agreed to; the progress page shows no
        # count of files and sizes.
        self.assertIn("text &Next >", pages[1])
        self.assertFalse([text for text in seen if "Agree" in text], seen)
        self.assertFalse([text for text in seen if "Size:" in text or "Files:" in text], seen)
        # The version is in the title and on the welcome page, not in the
        # headers beside their picture, where it would wrap.
        for page, header in ((pages[1], ["License", "measconv is free software under the MIT license."]),
                             (pages[2], ["Choose Install Location",
                                         "Choose the folder in which to install measconv."])):
            for line in header:
                self.assertIn("text " + line, page)
        self.assertFalse([text for text in seen if text.startswith(("Please review", "Choose the folder"))
                          and self.version in text], seen)
        welcome, finish = "\n".join(pages[0]), "\n".join(pages[-1])
        self.assertIn("text Welcome to measconv %s Setup" % self.version, welcome)
        self.assertIn("text measconv is installed", finish)
        self.assertIn('"%s"' % VERB, finish)
        self.assertRegex(finish, r"run measconv\b")
        self.assertIn("check Show the user guide 1", finish)
        self.assertIn("text &Finish", finish)
        directory = os.path.join(self.drive_c, "users", getpass.getuser(), "AppData", "Local", "Programs",
                                 "measconv")
        self.assert_installed(directory, "HKCU", USER_ENVIRONMENT, path_before)
        self.uninstall("HKCU", directory)
        self.assert_uninstalled(directory, "HKCU", USER_ENVIRONMENT, path_before)

    def places(self):
        """Every install the registry records, as (place, folder)."""
        places = [("HKCU", [])] + ([("HKLM", ["/reg:32"]), ("HKLM", ["/reg:64"])] if self.arch == "win64"
                                   else [("HKLM", [])])
        found = []
        for root, view in places:
            result = self.wine("reg", "query", root + "\\" + UNINSTALL, "/v", "InstallLocation", *view)
            if result.returncode == 0:
                found.append(("%s%s" % (root, "".join(view)),
                              result.stdout.decode("utf-8", "replace").split("REG_SZ")[1].strip()))
        return found

    def path_entries(self):
        """PATH's entries of measconv, the user's and the system's."""
        return [entry for key in (USER_ENVIRONMENT, SYSTEM_ENVIRONMENT)
                for entry in (self.reg_query(key, "Path") or "").split(";") if "measconv" in entry.lower()]

    def test_an_install_over_another_leaves_one(self):
        # An install into another folder, for other users or for the user
        # alone: the earlier one is uninstalled first, whatever it was.
        user_path = "C:\\tools\\bin"
        self.set_path(USER_ENVIRONMENT, user_path)
        system_path = self.reg_query(SYSTEM_ENVIRONMENT, "Path")
        user_directory = os.path.join(self.drive_c, "users", getpass.getuser(), "AppData", "Local", "Programs",
                                      "measconv")
        elsewhere = os.path.join(self.drive_c, "labtools", "measconv")
        all_users = os.path.join(self.drive_c, "Program Files", "measconv")
        installs = {"user": ([], user_directory, "HKCU", USER_ENVIRONMENT, user_path),
                    "elsewhere": (["/D=C:\\labtools\\measconv"], elsewhere, "HKCU", USER_ENVIRONMENT, user_path),
                    "all users": (["/ALLUSERS"], all_users, "HKLM", SYSTEM_ENVIRONMENT, system_path)}
        for first, second in (("user", "elsewhere"), ("elsewhere", "all users"), ("all users", "user")):
            with self.subTest(first=first, second=second):
                self.install(*installs[first][0])
                self.assertTrue(os.path.exists(installs[first][1]))
                switches, directory, classes, environment, path_before = installs[second]
                self.install(*switches)
                windows_directory = self.assert_installed(directory, classes, environment, path_before)
                self.assertFalse(os.path.exists(installs[first][1]), installs[first][1])
                self.assertEqual([folder for _, folder in self.places()], [windows_directory])
                self.assertEqual(self.path_entries(), [windows_directory])
                self.uninstall(classes, directory)
                self.assert_uninstalled(directory, classes, environment, path_before)
                self.assertEqual(self.places(), [])

    def test_on_arm64_windows_the_32_bit_program(self):
        # ARM64 Windows runs the 32-bit program, and Windows 10 there no
        # AMD64 one: the installer asks for the machine's type, which Wine
        # never gives as ARM64, so the test scripts it.
        path_before = "C:\\tools\\bin"
        self.set_path(USER_ENVIRONMENT, path_before)
        arm64 = {"MEASCONV_INSTALLER_TEST_MACHINE": str(ARM64)}
        directory = os.path.join(self.drive_c, "users", getpass.getuser(), "AppData", "Local", "Programs",
                                 "measconv")
        self.install(env=arm64)
        self.assert_installed(directory, "HKCU", USER_ENVIRONMENT, path_before, machine=MACHINES["win32"])
        self.uninstall("HKCU", directory, env=arm64)
        self.assert_uninstalled(directory, "HKCU", USER_ENVIRONMENT, path_before)

    def hold_launcher(self, directory):
        """A window of "Convert measurement files here" left open: the
        installed launcher, run as Explorer runs it, waits at its prompt."""
        folder = tempfile.mkdtemp(prefix="held-", dir=self.root)
        with open(os.path.join(folder, "r.lvm"), "wb") as f:
            f.write(MEASUREMENT)
        command = self.reg_query("HKCU\\Software\\Classes\\Directory\\shell\\%s\\command" % VERB_KEY)
        env = dict(self.env, MEASCONV_TEST_VERB_COMMAND=command, MEASCONV_TEST_VERB_FOLDER=windows_path(folder))
        holder = subprocess.Popen(["wine", self.verb_runner], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        shown = b""
        while not shown.endswith(CLOSE_PROMPT):
            part = os.read(holder.stdout.fileno(), 4096)
            self.assertTrue(part, shown)
            shown += part
        return holder

    def release_launcher(self, holder):
        holder.stdin.write(b"\n")
        holder.stdin.close()
        self.assertEqual(holder.wait(timeout=300), 0)
        holder.stdout.close()

    def assert_removed_at_the_next_start(self, directory, holder, path_before):
        """All but the launcher in use gone, entries and PATH included, and
        the launcher and its folder removed when Windows next starts."""
        # _? ran the uninstaller where it is, so that it could be waited
        # for: it leaves itself, for its caller to delete.
        self.assertEqual(sorted(os.listdir(directory)), ["measconv-here.exe", "uninstall.exe"])
        self.assertEqual(self.reg_query(USER_ENVIRONMENT, "Path"), path_before)
        self.assertEqual(self.places(), [])
        pending = self.wine("reg", "query", PENDING_RENAMES, "/v", "PendingFileRenameOperations")
        self.assertIn(b"measconv-here.exe", pending.stdout)
        self.release_launcher(holder)
        os.remove(os.path.join(directory, "uninstall.exe"))
        subprocess.run(["wineboot", "--restart"], env=self.env, check=True, capture_output=True, timeout=300)
        self.assertFalse(os.path.exists(directory), os.listdir(directory) if os.path.exists(directory) else None)

    def test_a_silent_uninstall_while_a_launcher_window_is_open(self):
        path_before = "C:\\tools\\bin"
        self.set_path(USER_ENVIRONMENT, path_before)
        directory = os.path.join(self.drive_c, "users", getpass.getuser(), "AppData", "Local", "Programs",
                                 "measconv")
        self.install()
        windows_directory = self.assert_installed(directory, "HKCU", USER_ENVIRONMENT, path_before)
        holder = self.hold_launcher(directory)
        result = self.wine(os.path.join(directory, "uninstall.exe"), "/S", "_?=" + windows_directory)
        self.assertEqual(result.returncode, RESTART_FINISHES, "a restart finishes the uninstall")
        self.assert_removed_at_the_next_start(directory, holder, path_before)

    def test_the_uninstall_pages_while_a_launcher_window_is_open(self):
        if self.pages_program is None or "DISPLAY" not in os.environ:
            if ON_CI:
                self.fail("no display for the installer's pages (Debian: xvfb)")
            self.skipTest("no display for the installer's pages (Debian: xvfb)")
        path_before = "C:\\tools\\bin"
        self.set_path(USER_ENVIRONMENT, path_before)
        directory = os.path.join(self.drive_c, "users", getpass.getuser(), "AppData", "Local", "Programs",
                                 "measconv")
        self.install()
        windows_directory = self.assert_installed(directory, "HKCU", USER_ENVIRONMENT, path_before)
        holder = self.hold_launcher(directory)
        result = self.wine(self.pages_program,
                           env={"MEASCONV_TEST_INSTALLER": windows_directory + "\\uninstall.exe",
                                "MEASCONV_TEST_INSTALLER_ARGUMENTS": "_?=" + windows_directory})
        output = result.stdout.decode("utf-8").replace("\r\n", "\n")
        lines = output.split("\n")
        self.assertEqual(lines[-2:], ["exit 3010", ""], output)
        messages = [line for line in lines if line.startswith("message ")]
        # Asked to close it, answered with Cancel; then told what is left.
        self.assertEqual(len(messages), 2, output)
        self.assertIn("measconv-here.exe is in use", messages[0])
        self.assertIn("Cancel to have measconv-here.exe removed when Windows next starts", messages[0])
        self.assertIn("it is removed, with %s, when Windows next starts" % windows_directory, messages[1])
        seen = [line for line in lines if line.startswith("seen ")]
        self.assertIn("seen Restart Windows to Finish", seen)
        self.assertFalse([line for line in seen if "completed successfully" in line], seen)
        self.assert_removed_at_the_next_start(directory, holder, path_before)

    def check_explorer_entries(self, classes):
        parent = os.path.join(self.root, "measurements")
        os.makedirs(parent, exist_ok=True)
        for name in self.folder_names:
            os.makedirs(os.path.join(parent, name), exist_ok=True)
            with open(os.path.join(parent, name, "r.lvm"), "wb") as f:
                f.write(MEASUREMENT)
        windows_directory = os.path.join(self.drive_c, "windows")
        before = sorted(os.listdir(windows_directory))
        for entry, background in (("Directory", False), ("Directory\\Background", True)):
            command = self.reg_query("%s\\Software\\Classes\\%s\\shell\\%s\\command" % (classes, entry, VERB_KEY))
            for name in self.folder_names:
                with self.subTest(entry=entry, folder=name):
                    folder = os.path.join(parent, name)
                    result = self.run_command(command, windows_path(folder), background)
                    self.assertEqual(result.stdout, b"r.lvm, r.dat\r\n\r\n" + CLOSE_PROMPT)
                    self.assertEqual((result.stderr, result.returncode), (b"", 0))
                    # The data file there, and nowhere else.
                    made = sorted(os.path.relpath(os.path.join(d, f), parent)
                                  for d, _, files in os.walk(parent) for f in files if f.endswith(".dat"))
                    self.assertEqual(made, [os.path.join(name, "r.dat")])
                    with open(os.path.join(folder, "r.dat"), "rb") as f:
                        self.assertEqual(f.read(), CONVERTED)
                    os.remove(os.path.join(folder, "r.dat"))
        self.assertEqual(sorted(os.listdir(windows_directory)), before)
        # Wine has no network folders: the mapping fails, and nothing runs.
        result = self.run_command(command, "\\\\nas\\lab\\run7")
        self.assertEqual(result.stdout, CLOSE_PROMPT)
        self.assertRegex(result.stderr, rb"^measconv-here: \\\\nas\\lab\\run7: the network folder could not be"
                                        rb" mapped to a drive letter: [^\r\n]+ \(Windows error \d+\)\r?\n$")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(sorted(os.listdir(windows_directory)), before)


class Installer32(Installer):
    """In a 32-bit prefix: the 32-bit program, for the current user and for
    all users. The pages, the uninstaller's elevation and the folder names
    are the same installer's in either prefix: the 64-bit one tests them."""
    arch = "win32"
    folder_names = FOLDER_NAMES[:1]
    test_the_pages_a_user_clicks_through = None
    test_an_install_for_all_users_is_uninstalled_by_a_double_click = None
    test_the_setup_program_carries_the_project_icon = None
    test_an_install_of_the_32_bit_program_alone_is_upgraded_into_one = None
    test_an_install_for_the_user_over_one_of_the_32_bit_program_for_all_users = None
    test_on_arm64_windows_the_32_bit_program = None
    test_the_uninstall_pages_while_a_launcher_window_is_open = None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--verb-runner", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--installer-32-only",
                        help="an installer without the 64-bit program, as earlier releases were")
    parser.add_argument("--pages-program", help="installer_pages.exe; by default beside the verb runner")
    parser.add_argument("--icon", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                       "packaging", "windows", "measconv.ico"))
    options, rest = parser.parse_known_args()
    xvfb_run = shutil.which("xvfb-run")
    if "DISPLAY" not in os.environ and xvfb_run is not None:
        # The pages are windows: a display of their own.
        os.execv(xvfb_run, [xvfb_run, "-a", sys.executable] + sys.argv)
    Installer.installer = os.path.abspath(options.installer)
    Installer.verb_runner = os.path.abspath(options.verb_runner)
    if options.installer_32_only:
        Installer.installer_32_only = os.path.abspath(options.installer_32_only)
    pages_program = options.pages_program or os.path.join(os.path.dirname(Installer.verb_runner),
                                                          "installer_pages.exe")
    Installer.pages_program = os.path.abspath(pages_program) if os.path.exists(pages_program) else None
    Installer.icon = os.path.abspath(options.icon)
    Installer.version = options.version
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, testRunner=SkipReasonsRunner)


if __name__ == "__main__":
    main()

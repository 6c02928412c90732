#!/usr/bin/env python3
"""Tests of the Windows installer under Wine, in a Wine prefix of the
test's own: a silent install for the current user and for all users, the
files, PATH and Explorer's entries it makes, Explorer's "Convert measurement
files here" run as Explorer runs it in folders with names the command line
could misread, an upgrade in place, and a silent uninstall that leaves
nothing behind.

Usage: installer_test.py --installer measconv-VERSION-win32-setup.exe
                         --verb-runner explorer_verb.exe --version VERSION"""

import argparse
import getpass
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HEADER = b"".join(b"header line %d\tneutral text\t%d\n" % (n, n) for n in range(1, 22))
MEASUREMENT = HEADER + b"0.000\t1.5\t2.5\n0.001\t1.6\t2.6\n"
CONVERTED = b"1.5, 2.5\r\n1.6, 2.6\r\n"
VERB = "Convert measurement files here"
VERB_KEY = "measconv.convert"
USER_ENVIRONMENT = r"HKCU\Environment"
SYSTEM_ENVIRONMENT = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\measconv"
CLOSE_PROMPT = b"\r\nPress any key to close this window"

# Folder names that a command line could misread: each must be converted
# in that folder and only there.
FOLDER_NAMES = ["with blanks", "a&b", "(paren)", "caret^x", "bang!x", "semi;colon", "comma,x", "eq=x",
                "percent%", "%USERPROFILE%", "100%x%", "%PATH%&dir", "Messdaten_ä",
                "a&b (100%x%) %USERPROFILE% ^!;,="]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Installer(unittest.TestCase):
    installer = None
    verb_runner = None
    version = None

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="measconv-installer-")
        cls.env = dict(os.environ, WINEPREFIX=os.path.join(cls.root, "prefix"), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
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

    def wine(self, *command, env=None, stdin=b""):
        return subprocess.run(["wine"] + list(command), env=dict(self.env, **(env or {})), input=stdin,
                              capture_output=True, timeout=300)

    def reg_query(self, key, value=None):
        """The data of a value, or None where there is none."""
        selector = ["/ve"] if value is None else ["/v", value]
        result = self.wine("reg", "query", key, *selector)
        if result.returncode != 0:
            return None
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split("    ")
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                return parts[2] if len(parts) > 2 else ""
        return None

    def key_exists(self, key):
        return self.wine("reg", "query", key).returncode == 0

    def set_path(self, key, value):
        self.assertEqual(self.wine("reg", "add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", value,
                                   "/f").returncode, 0)

    def run_command(self, command, folder="C:\\", background=False, stdin=b"\n"):
        env = {"MEASCONV_TEST_VERB_COMMAND": command, "MEASCONV_TEST_VERB_FOLDER": folder}
        if background:
            env["MEASCONV_TEST_VERB_BACKGROUND"] = "1"
        return self.wine(self.verb_runner, env=env, stdin=stdin)

    def install(self, *switches):
        result = self.wine(self.installer, "/S", *switches)
        self.assertEqual(result.returncode, 0, result.stderr)

    def uninstall(self, classes, directory):
        command = self.reg_query(classes + "\\" + UNINSTALL, "QuietUninstallString")
        self.assertIsNotNone(command)
        self.assertEqual(self.run_command(command).returncode, 0)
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

    def assert_installed(self, directory, classes, environment, path_before):
        self.assertEqual(sorted(os.listdir(directory)),
                         ["LICENSE.txt", "README.txt", "measconv-here.exe", "measconv.exe", "uninstall.exe"])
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
        self.assertTrue(entries["UninstallString"].startswith('"%s\\uninstall.exe"' % windows_directory))
        self.assertIn("/S", entries["QuietUninstallString"])
        self.assertGreater(int(entries["EstimatedSize"], 16), 0)
        for parent in ("Directory", "Directory\\Background"):
            key = "%s\\Software\\Classes\\%s\\shell\\%s" % (classes, parent, VERB_KEY)
            self.assertEqual(self.reg_query(key), VERB)
            self.assertEqual(self.reg_query(key + "\\command"), '"%s\\measconv-here.exe" "%%V"' % windows_directory)
        return windows_directory

    def assert_has_icon(self, program):
        """The program has an icon group: Debian's python3-pefile reads it."""
        check = ("import pefile, sys; pe = pefile.PE(sys.argv[1]); "
                 "sys.exit(0 if any(k.id == 14 for k in pe.DIRECTORY_ENTRY_RESOURCE.entries) else 1)")
        result = subprocess.run(["/usr/bin/python3", "-c", check, program], capture_output=True)
        self.assertEqual(result.returncode, 0, "%s has no RT_GROUP_ICON: %r" % (program, result.stderr))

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
        directory = os.path.join(self.drive_c, "Program Files (x86)", "measconv")
        if not os.path.isdir(os.path.dirname(directory)):
            directory = os.path.join(self.drive_c, "Program Files", "measconv")
        self.install("/ALLUSERS")
        self.assert_installed(directory, "HKLM", SYSTEM_ENVIRONMENT, path_before)
        self.uninstall("HKLM", directory)
        self.assert_uninstalled(directory, "HKLM", SYSTEM_ENVIRONMENT, path_before)

    def test_an_install_for_all_users_is_uninstalled_by_a_double_click(self):
        path_before = self.reg_query(SYSTEM_ENVIRONMENT, "Path")
        directory = os.path.join(self.drive_c, "Program Files (x86)", "measconv")
        if not os.path.isdir(os.path.dirname(directory)):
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

    def check_explorer_entries(self, classes):
        parent = os.path.join(self.root, "measurements")
        os.makedirs(parent, exist_ok=True)
        for name in FOLDER_NAMES:
            os.makedirs(os.path.join(parent, name), exist_ok=True)
            with open(os.path.join(parent, name, "r.lvm"), "wb") as f:
                f.write(MEASUREMENT)
        windows_directory = os.path.join(self.drive_c, "windows")
        before = sorted(os.listdir(windows_directory))
        for entry, background in (("Directory", False), ("Directory\\Background", True)):
            command = self.reg_query("%s\\Software\\Classes\\%s\\shell\\%s\\command" % (classes, entry, VERB_KEY))
            for name in FOLDER_NAMES:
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--verb-runner", required=True)
    parser.add_argument("--version", required=True)
    options, rest = parser.parse_known_args()
    Installer.installer = os.path.abspath(options.installer)
    Installer.verb_runner = os.path.abspath(options.verb_runner)
    Installer.version = options.version
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

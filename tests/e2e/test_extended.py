"""The extended mode's first part: every line runs, the RFC 959 directory
replies, FEAT, OPTS, SIZE, MDTM and rename; off, the design's replies."""

import ftplib
import os
import socket
import subprocess
import time
import unittest

from skerrow_server import SkerrowServer, wait_for


class ExtendedTests(unittest.TestCase):
    def start(self, enabled):
        server = SkerrowServer(log_level=2, extra_config="[Extended]\nEnabled=%d\n" % enabled)
        self.addCleanup(server.cleanup)
        self.root = server.folder("root")
        self.ro = server.folder("ro")
        with open(os.path.join(self.root, "a.bin"), "wb") as out:
            out.write(b"x" * 12345)
        os.utime(os.path.join(self.root, "a.bin"), (1700000000, 1700000000))
        with open(os.path.join(self.ro, "keep.txt"), "w") as out:
            out.write("keep")
        server.folders = ["/=%s/,1,1" % self.root, "/ro=%s/,0,1" % self.ro]
        server.users = ["ana,secret-word,1,1"]
        server.start()
        self.server = server
        return server

    def login(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.server.port, timeout=10)
        self.addCleanup(ftp.close)
        ftp.login("ana", "secret-word")
        return ftp

    @staticmethod
    def answer(ftp, command):
        try:
            return ftp.sendcmd(command)
        except ftplib.Error as error:
            return str(error)

    def test_off_the_design_answers(self):
        self.start(0)
        ftp = self.login()
        for word in ("FEAT", "SIZE a.bin", "MDTM a.bin", "RNFR a.bin", "XMKD d"):
            self.assertEqual(self.answer(ftp, word),
                             '500 Unknown command "%s"' % word.split()[0].lower())
        self.assertEqual(self.answer(ftp, "CWD ro"), '257 "/ro/" is current directory')
        self.assertEqual(self.answer(ftp, "SYST"), "215 Windows95/NT Type: L8 Version: 0.7")
        self.assertIn("PASS secret-word", self.server.text())

    def test_directory_replies_follow_rfc_959(self):
        self.start(1)
        ftp = self.login()
        self.assertEqual(self.answer(ftp, "CWD ro"), '250 "/ro/" is current directory')
        self.assertEqual(self.answer(ftp, "XCUP"), '250 "/" is current directory')
        self.assertEqual(self.answer(ftp, "CWD missing"), '550 Can\'t change directory to "missing"')
        self.assertEqual(self.answer(ftp, "MKD d"), '257 "/d" created')
        self.assertEqual(self.answer(ftp, "XRMD d"), "250 RMD ok")
        self.assertEqual(self.answer(ftp, "SYST"), "215 UNIX Type: L8")
        self.assertEqual(ftp.mkd("e"), "/e")
        self.assertNotIn("secret-word", self.server.text())
        self.assertIn("PASS ****\r\n", self.server.text())

    def test_feat_opts_size_and_mdtm(self):
        self.start(1)
        ftp = self.login()
        feat = ftp.sendcmd("FEAT")
        self.assertTrue(feat.startswith("211-Features:\n") and feat.endswith("\n211 End"), feat)
        self.assertIn(" SIZE", feat)
        self.assertEqual(self.answer(ftp, "OPTS UTF8 ON"), "200 UTF8 set to on")
        self.assertEqual(self.answer(ftp, "OPTS MLST type"), "501 Option not understood")
        self.assertEqual(self.answer(ftp, "SIZE a.bin"), "550 SIZE not allowed in ASCII mode")
        ftp.sendcmd("TYPE I")
        self.assertEqual(ftp.size("a.bin"), 12345)
        self.assertEqual(self.answer(ftp, "SIZE ro"), "550 File unavailable")
        self.assertEqual(self.answer(ftp, "SIZE nothing"), "550 File unavailable")
        self.assertEqual(self.answer(ftp, "MDTM a.bin"), "213 20231114221320")

    def test_type_a_follows_rfc_959(self):
        self.start(1)
        with open(os.path.join(self.root, "unix.txt"), "wb") as out:
            out.write(b"one\ntwo\r\nthree\x1amore\n")
        ftp = self.login()
        ftp.sendcmd("TYPE A")
        conn = ftp.transfercmd("RETR unix.txt")
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
        conn.close()
        ftp.voidresp()
        self.assertEqual(data, b"one\r\ntwo\r\nthree\x1amore\r\n")
        conn = ftp.transfercmd("STOR up.txt")
        conn.sendall(b"x\r\ny\rz\n")
        conn.close()
        ftp.voidresp()
        with open(os.path.join(self.root, "up.txt"), "rb") as src:
            self.assertEqual(src.read(), b"x\ny\rz\n")

    def test_rename(self):
        self.start(1)
        ftp = self.login()
        self.assertEqual(self.answer(ftp, "RNTO b.bin"), "503 RNFR required first")
        self.assertEqual(ftp.rename("a.bin", "b.bin"), "250 Rename successful")
        self.assertTrue(os.path.exists(os.path.join(self.root, "b.bin")))
        # Anything but RNTO forgets the pending rename.
        self.assertEqual(self.answer(ftp, "RNFR b.bin"), "350 Ready for RNTO")
        ftp.sendcmd("NOOP")
        self.assertEqual(self.answer(ftp, "RNTO c.bin"), "503 RNFR required first")
        # Never onto an existing file, never into a read-only folder.
        with open(os.path.join(self.root, "other"), "w") as out:
            out.write("other")
        self.assertEqual(self.answer(ftp, "RNFR b.bin"), "350 Ready for RNTO")
        self.assertEqual(self.answer(ftp, "RNTO other"), "553 Rename failed")
        self.assertEqual(self.answer(ftp, "RNFR b.bin"), "350 Ready for RNTO")
        self.assertEqual(self.answer(ftp, "RNTO /ro/b.bin"), "550 Permission denied")
        self.assertEqual(self.answer(ftp, "RNFR /ro/keep.txt"), "550 Permission denied")
        self.assertEqual(self.answer(ftp, "RNFR /ro"), "550 Permission denied")
        self.assertEqual(self.answer(ftp, "RNFR missing"), "550 File unavailable")
        with open(os.path.join(self.root, "other")) as src:
            self.assertEqual(src.read(), "other")
        # Real clients.
        url = "ftp://ana:secret-word@127.0.0.1:%d/" % self.server.port
        result = subprocess.run(["curl", "-s", "-S", url, "-Q", "RNFR b.bin", "-Q", "RNTO c.bin"],
                                capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.root, "c.bin")))
        result = subprocess.run(["lftp", "-u", "ana,secret-word", "-p", str(self.server.port),
                                 "127.0.0.1", "-e", "mv c.bin d.bin; quit"],
                                capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.root, "d.bin")))

    def test_every_pipelined_line_runs_in_order(self):
        self.start(1)
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        self.addCleanup(sock.close)
        sock.recv(1000)
        lines = b"USER ana\r\nPASS secret-word\r\n" + b"NOOP\r\n" * 10000 + b"PWD\r\nQU"
        sock.sendall(lines)
        received = b""
        deadline = time.monotonic() + 20
        while received.count(b"\r\n") < 10003 and time.monotonic() < deadline:
            received += sock.recv(1 << 16)
        replies = received.split(b"\r\n")
        self.assertEqual(replies[0], b"331 Enter PASS command")
        self.assertEqual(replies[1], b"230 Logged in")
        self.assertEqual(set(replies[2:10002]), {b"200 Ok"})
        self.assertEqual(replies[10002], b'257 "/" is current directory')
        # The rest of a line waits for its end.
        sock.sendall(b"IT\r\n")
        self.assertTrue(wait_for(lambda: b"221 Goodbye!" in received + sock.recv(100), 5))


if __name__ == "__main__":
    unittest.main()

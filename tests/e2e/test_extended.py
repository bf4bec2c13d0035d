"""The extended mode's first part: every line runs, the RFC 959 directory
replies, FEAT, OPTS, SIZE, MDTM and rename; off, the classic replies."""

import ftplib
import io
import os
import socket
import subprocess
import threading
import time
import unittest

from skerrow_server import PortReservation, scaled, SkerrowServer, wait_for


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class ExtendedTests(unittest.TestCase):
    def start(self, enabled, log_level=2):
        server = SkerrowServer(log_level=log_level,
                               extra_config="[Extended]\nEnabled=%d\n" % enabled)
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
        ftp.connect("127.0.0.1", self.server.port, timeout=scaled(10))
        self.addCleanup(ftp.close)
        ftp.login("ana", "secret-word")
        return ftp

    @staticmethod
    def answer(ftp, command):
        try:
            return ftp.sendcmd(command)
        except ftplib.Error as error:
            return str(error)

    def test_off_the_classic_protocol_answers(self):
        self.start(0)
        ftp = self.login()
        for word in ("FEAT", "SIZE a.bin", "MDTM a.bin", "RNFR a.bin", "XMKD d", "AUTH TLS",
                     "EPSV", "MLSD", "APPE x", "ABOR", "STAT", "SITE CHMOD 777 a.bin"):
            self.assertEqual(self.answer(ftp, word),
                             '500 Unknown command "%s"' % word.split()[0].lower())
        self.assertEqual(self.answer(ftp, "CWD ro"), '257 "/ro/" is current directory')
        self.assertEqual(self.answer(ftp, "SYST"), "215 Windows95/NT Type: L8 Version: 0.7")
        self.server.expect("PASS secret-word")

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
        self.server.expect("PASS ****\r\n")
        self.assertNotIn("secret-word", self.server.settle())

    def test_feat_opts_size_and_mdtm(self):
        self.start(1)
        ftp = self.login()
        feat = ftp.sendcmd("FEAT")
        self.assertTrue(feat.startswith("211-Features:\n") and feat.endswith("\n211 End"), feat)
        self.assertIn(" SIZE", feat)
        self.assertEqual(self.answer(ftp, "OPTS UTF8 ON"), "200 UTF8 set to on")
        self.assertEqual(self.answer(ftp, "OPTS MLST type"), "200 MLST OPTS type;")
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
                                capture_output=True, timeout=scaled(30))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.root, "c.bin")))
        result = subprocess.run(["lftp", "-u", "ana,secret-word", "-p", str(self.server.port),
                                 "127.0.0.1", "-e", "mv c.bin d.bin; quit"],
                                capture_output=True, timeout=scaled(30))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.root, "d.bin")))

    def test_every_pipelined_line_runs_in_order(self):
        self.start(1)
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=scaled(10))
        self.addCleanup(sock.close)
        sock.recv(1000)
        lines = b"USER ana\r\nPASS secret-word\r\n" + b"NOOP\r\n" * 10000 + b"PWD\r\nQU"
        sock.sendall(lines)
        received = b""
        while received.count(b"\r\n") < 10003:
            chunk = sock.recv(1 << 16)
            self.assertTrue(chunk, received[-200:])
            received += chunk
        replies = received.split(b"\r\n")
        self.assertEqual(replies[0], b"331 Enter PASS command")
        self.assertEqual(replies[1], b"230 Logged in")
        self.assertEqual(set(replies[2:10002]), {b"200 Ok"})
        self.assertEqual(replies[10002], b'257 "/" is current directory')
        # The rest of a line waits for its end.
        sock.sendall(b"IT\r\n")
        while b"221 Goodbye!\r\n" not in received:
            chunk = sock.recv(4096)
            self.assertTrue(chunk, received[-200:])
            received += chunk

    def test_replies_read_late_all_arrive_in_order_and_memory_stays_bounded(self):
        self.start(1, log_level=1)
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=scaled(30))
        self.addCleanup(sock.close)
        sock.recv(1000)
        sock.sendall(b"USER ana\r\nPASS secret-word\r\n")
        received = b""
        while received.count(b"\r\n") < 2:
            received += sock.recv(1000)
        rest = rss_kib(self.server.process.pid)
        count = 20 * 1024 * 1024 // len(b"NOOP\r\n")
        # 20 MB of commands, sent by a thread while nothing is read: the
        # server stops reading once its replies pile up, and goes on as
        # they are read. Sent piece by piece: the socket's time-out bounds
        # each wait for the server to read on, where sendall's would bound
        # the whole, which a loaded machine outlasts.
        commands = memoryview(b"NOOP\r\n" * count + b"PWD\r\n")
        failures = []

        def send():
            rest = commands
            try:
                while rest:
                    rest = rest[sock.send(rest[:1 << 16]):]
            except OSError as error:
                failures.append(error)
        sender = threading.Thread(target=send)
        sender.start()
        peak = rest
        for _ in range(20):
            peak = max(peak, rss_kib(self.server.process.pid))
            sender.join(0.05)
        replies = 0
        tail = b""
        while True:
            chunk = sock.recv(1 << 20)
            self.assertTrue(chunk, "the connection closed after %d replies" % replies)
            self.assertEqual(failures, [])
            data = tail + chunk
            lines = data.split(b"\r\n")
            tail = lines.pop()
            for line in lines:
                if line == b"200 Ok":
                    replies += 1
                else:
                    self.assertEqual(line, b'257 "/" is current directory')
                    self.assertEqual(replies, count)
                    break
            else:
                if replies % 50000 < 200:
                    peak = max(peak, rss_kib(self.server.process.pid))
                continue
            break
        sender.join(scaled(30))
        self.assertEqual(failures, [])
        self.assertLess(peak - rest, 10 * 1024)

    def test_timed_a_large_stat_is_sent_in_slices_while_others_are_served(self):
        self.start(1, log_level=1)
        folder = os.path.join(self.root, "many")
        os.makedirs(folder)
        for i in range(50000):
            open(os.path.join(folder, "f%05d" % i), "w").close()
        ftp = self.login()
        other = self.login()
        result = {}

        def stat():
            started = time.monotonic()
            result["reply"] = ftp.sendcmd("STAT many")
            result["took"] = time.monotonic() - started
        thread = threading.Thread(target=stat)
        thread.start()
        waits = []
        while thread.is_alive():
            started = time.monotonic()
            self.assertEqual(other.voidcmd("NOOP"), "200 Ok")
            waits.append(time.monotonic() - started)
        thread.join(scaled(60))
        lines = result["reply"].split("\n")
        self.assertEqual(lines[0], '213-Status of "/many"')
        self.assertEqual(lines[-1], "213 End of status")
        self.assertEqual(len(lines), 50000 + 2)
        self.assertTrue(all(line.startswith(" -rw") for line in lines[1:-1]))
        self.assertEqual(sorted(line.split()[-1] for line in lines[1:-1]),
                         ["f%05d" % i for i in range(50000)])
        # Served all along: no answer waited for a good part of the listing.
        self.assertGreater(len(waits), 1)
        self.assertLess(max(waits), result["took"] / 2)
        self.assertEqual(ftp.voidcmd("NOOP"), "200 Ok")

    def raw_listing(self, ftp, command):
        conn = ftp.transfercmd(command)
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
        conn.close()
        ftp.voidresp()
        return data

    def test_listings(self):
        self.start(1)
        os.makedirs(os.path.join(self.root, "sub"))
        os.utime(os.path.join(self.root, "sub"), (2000000000, 2000000000))  # in the future
        ftp = self.login()
        data = self.raw_listing(ftp, "LIST -la")
        lines = data.split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        self.assertNotIn(b"\n", b"".join(lines))
        names = sorted(line.split()[-1] for line in lines[:-1])
        self.assertEqual(names, [b"a.bin", b"ro", b"sub"])
        by_name = {line.split()[-1]: line for line in lines[:-1]}
        # Real bits, the modification time, the year for old and future entries.
        self.assertTrue(by_name[b"a.bin"].startswith(b"-rw-"), by_name[b"a.bin"])
        self.assertIn(b" 12345 Nov 1", by_name[b"a.bin"])
        self.assertIn(b"  2023 a.bin", by_name[b"a.bin"])
        self.assertIn(b"  2033 sub", by_name[b"sub"])
        self.assertEqual(self.raw_listing(ftp, "NLST -1 /ro"), b"keep.txt\r\n")
        self.assertTrue(self.raw_listing(ftp, "LIST a.bin").endswith(b" a.bin\r\n"))
        self.assertEqual(self.answer(ftp, "LIST missing"), "550 No such file or directory")
        self.assertEqual(self.answer(ftp, "MLSD a.bin"), "501 Not a directory")
        # The 150 reply names the listed path, never a local file.
        ftp.sendcmd("PASV")
        ftp.putcmd("MLSD /ro/")
        self.assertEqual(ftp.getresp(), '150 Opening data connection for mlsd "/ro"')
        if self.answer(ftp, "ABOR").startswith("426"):
            self.assertEqual(ftp.getresp(), "226 Abort successful")
        facts = self.raw_listing(ftp, "MLSD /ro")
        self.assertEqual(facts.split(b";")[0], b"type=file")
        self.assertIn(b";perm=r;", facts)
        self.assertTrue(facts.endswith(b"; keep.txt\r\n"))
        mlst = ftp.sendcmd("MLST /ro/keep.txt").split("\n")
        self.assertEqual(mlst[0], '250-Listing "/ro/keep.txt"')
        self.assertTrue(mlst[1].startswith(" type=file;size=4;"))
        self.assertEqual(mlst[2], "250 End")
        stat = ftp.sendcmd("STAT /ro").split("\n")
        self.assertEqual(stat[0], '213-Status of "/ro"')
        self.assertTrue(stat[1].startswith(" -rw-") and stat[1].endswith(" keep.txt"))
        self.assertEqual(self.answer(ftp, "STAT /nothing"), "550 No such file or directory")
        self.assertTrue(ftp.sendcmd("HELP").endswith("214 Help ok"))
        # OPTS MLST chooses the facts MLSD and MLST show, in their own order.
        self.assertIn(" MLST type*;size*;modify*;perm*;UNIX.mode*;\n", ftp.sendcmd("FEAT"))
        self.assertEqual(ftp.sendcmd("OPTS MLST Size;type;bogus;"), "200 MLST OPTS type;size;")
        # FEAT marks the facts now in force.
        self.assertIn(" MLST type*;size*;modify;perm;UNIX.mode;\n", ftp.sendcmd("FEAT"))
        self.assertEqual(self.raw_listing(ftp, "MLSD /ro"), b"type=file;size=4; keep.txt\r\n")
        self.assertEqual(ftp.sendcmd("MLST /ro/keep.txt").split("\n")[1],
                         " type=file;size=4; /ro/keep.txt")
        self.assertEqual(ftp.sendcmd("OPTS MLST"), "200 MLST OPTS")
        self.assertEqual(self.raw_listing(ftp, "MLSD /ro"), b" keep.txt\r\n")
        ftp.sendcmd("OPTS MLST type;size;modify;perm;UNIX.mode;")
        self.assertEqual(self.raw_listing(ftp, "MLSD /ro"), facts)

    def test_data_connection_commands(self):
        self.start(1)
        ftp = self.login()
        self.assertEqual(self.answer(ftp, "EPSV 2"), "522 Network protocol not supported, use (1)")
        self.assertEqual(self.answer(ftp, "EPRT |2|::1|5000|"),
                         "522 Network protocol not supported, use (1)")
        self.assertEqual(self.answer(ftp, "EPRT |1|127.0.0.1|"), "501 Bad EPRT argument")
        self.assertEqual(self.answer(ftp, "EPRT |1|10.0.0.1|5000|"), "550 Permission denied")
        self.assertEqual(self.answer(ftp, "EPRT |1|127.0.0.1|80|"), "550 Permission denied")
        # Active through EPRT.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(scaled(10))
        port = listener.getsockname()[1]
        self.assertEqual(self.answer(ftp, "EPRT |1|127.0.0.1|%d|" % port), "200 EPRT command okay")
        ftp.sendcmd("TYPE I")
        ftp.putcmd("RETR a.bin")
        conn, _ = listener.accept()
        conn.settimeout(scaled(10))
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
        conn.close()
        self.assertEqual(len(data), 12345)
        self.assertEqual(ftp.getresp()[:3], "150")
        self.assertEqual(ftp.getresp(), "226 Transfer complete")
        # APPE adds to the end; REST beyond the end is refused before STOR.
        ftp.storbinary("APPE a.bin", io.BytesIO(b"tail"))
        self.assertEqual(ftp.size("a.bin"), 12349)
        self.assertEqual(self.answer(ftp, "REST 20000"), "350 Restarting at 20000 ok")
        self.assertEqual(self.answer(ftp, "STOR a.bin"),
                         "554 Restart offset beyond the end of the file")
        self.assertEqual(ftp.size("a.bin"), 12349)
        # EPSV ALL: only EPSV from now on.
        self.assertEqual(self.answer(ftp, "EPSV ALL"), "200 EPSV ALL ok")
        for command in ("PASV", "PORT 127,0,0,1,200,1", "EPRT |1|127.0.0.1|5000|"):
            self.assertEqual(self.answer(ftp, command), "503 Only EPSV is allowed after EPSV ALL")
        ftp.af = socket.AF_INET6  # makes ftplib use EPSV
        self.assertEqual(ftp.retrbinary("RETR ro/keep.txt", lambda b: None)[:3], "226")
        self.assertEqual(self.answer(ftp, "ABOR"), "225 No transfer to abort")

    def test_file_attribute_commands(self):
        self.start(1)
        ftp = self.login()
        path = os.path.join(self.root, "a.bin")
        self.assertEqual(self.answer(ftp, "MFMT 20200102030405 a.bin"),
                         "213 Modify=20200102030405; a.bin")
        self.assertEqual(os.stat(path).st_mtime, 1577934245)
        for bad in ("MFMT 2020010203 a.bin", "MFMT 20200230030405 a.bin", "MFMT nonsense"):
            self.assertEqual(self.answer(ftp, bad), "501 Bad time")
        self.assertEqual(self.answer(ftp, "MFMT 20200102030405 ro/keep.txt"),
                         "550 Permission denied")
        self.assertEqual(self.answer(ftp, "SITE CHMOD 4751 a.bin"), "200 SITE CHMOD ok")
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o751)
        self.assertEqual(self.answer(ftp, "SITE CHMOD 9 a.bin"), "501 Bad mode")
        self.assertEqual(self.answer(ftp, "SITE CHMOD 644 missing"), "550 File unavailable")
        self.assertEqual(self.answer(ftp, "SITE CHMOD 777 /"), "550 Permission denied")
        self.assertEqual(self.answer(ftp, "SITE EXEC ls"), "500 Unknown SITE command")
        # What gio asks before it uses SITE CHMOD.
        self.assertEqual(ftp.sendcmd("SITE HELP").split("\n"),
                         ["214-The following SITE commands are recognized:", " CHMOD", " HELP",
                          "214 Help ok"])
        self.assertEqual(self.answer(ftp, "ALLO 1000"), "202 ALLO not needed")

    def test_lines_split_at_every_byte(self):
        self.start(1)
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=scaled(10))
        self.addCleanup(sock.close)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.recv(1000)
        for byte in b"USER ana\r\nPASS secret-word\r\nPWD\r\n":
            sock.send(bytes([byte]))
        received = b""
        while received.count(b"\r\n") < 3:
            received += sock.recv(1000)
        self.assertEqual(received, b"331 Enter PASS command\r\n230 Logged in\r\n"
                                   b'257 "/" is current directory\r\n')

    def test_limit_per_address_and_passive_settings(self):
        low = self.range_start()
        server = SkerrowServer(extra_config="[Extended]\nEnabled=1\nMaxPerAddress=2\n"
                               "PassivePortMin=%d\nPassivePortMax=%d\nPassiveAddress=10.1.2.3\n"
                               % (low, low + 1))
        self.addCleanup(server.cleanup)
        server.users = ["ana,pw,1,1"]
        server.folders = ["/=%s/,1,1" % server.folder("root")]
        server.start()
        first = socket.create_connection(("127.0.0.1", server.port), timeout=scaled(10))
        second = socket.create_connection(("127.0.0.1", server.port), timeout=scaled(10))
        third = socket.create_connection(("127.0.0.1", server.port), timeout=scaled(10))
        other = socket.create_connection(("127.0.0.1", server.port), timeout=scaled(10),
                                         source_address=("127.0.0.2", 0))
        for sock in (first, second, third, other):
            self.addCleanup(sock.close)
        self.assertTrue(first.recv(1000).startswith(b"220 "))
        self.assertTrue(second.recv(1000).startswith(b"220 "))
        self.assertEqual(third.recv(1000), b"421 Too many connections from your address.\r\n")
        self.assertEqual(third.recv(1000), b"")
        self.assertTrue(other.recv(1000).startswith(b"220 "))
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", server.port, timeout=scaled(10), source_address=("127.0.0.2", 0))
        self.addCleanup(ftp.close)
        ftp.login("ana", "pw")
        ports = set()
        for _ in range(3):
            reply = ftp.sendcmd("PASV")
            numbers = reply[reply.index("(") + 1:reply.index(")")].split(",")
            self.assertEqual(numbers[:4], ["10", "1", "2", "3"])
            ports.add(int(numbers[4]) * 256 + int(numbers[5]))
            epsv = ftp.sendcmd("EPSV")
            ports.add(int(epsv.split("|")[3]))
        self.assertEqual(ports, {low, low + 1})

    def range_start(self):
        """The lower of two neighbouring ports held for the server's
        passive range until the test ends."""
        low, high = PortReservation.neighbours()
        self.addCleanup(low.release)
        self.addCleanup(high.release)
        return low.port

if __name__ == "__main__":
    unittest.main()

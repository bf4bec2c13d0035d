"""Explicit TLS in the extended mode: curl, lftp, Python's ftplib and
openssl s_client against the real program, the TlsMode policy, session
reuse on data connections, and what a broken or hostile client gets."""

import asyncio
import filecmp
import ftplib
import io
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from skerrow_server import cpu_seconds, scaled, SkerrowServer, wait_for


class ReusingFTP(ftplib.FTP_TLS):
    """FTP_TLS whose protected data connections resume the control
    connection's session, as vsftpd and proftpd require by default."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def closed_by_server(sock):
    """True once the server has closed sock: an end of stream, or a reset
    when it closed with our bytes unread (an alert may come first)."""
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    return True


def tree(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(folder, name), "rb") as src:
                found[os.path.relpath(os.path.join(folder, name), root)] = src.read()
    return found


class TlsTests(unittest.TestCase):
    def start(self, mode=1, reuse=1, extra="", log_level=2, timeout=None):
        server = SkerrowServer(log_level=log_level, timeout=timeout, extra_config=(
            "[Extended]\nEnabled=1\nTlsMode=%d\nTlsSessionReuse=%d\n%s" % (mode, reuse, extra)))
        self.addCleanup(server.cleanup)
        self.root = server.folder("root")
        self.work = server.folder("client")
        server.folders = ["/=%s/,1,1" % self.root]
        server.users = ["ana,secret-word,1,1"]
        server.start()
        self.server = server
        self.cert = os.path.join(server.config_home, "Orvane", "skerrow-cert.pem")
        self.key = os.path.join(server.config_home, "Orvane", "skerrow-key.pem")
        self.payload = os.urandom(2 * 1024 * 1024 + 5)
        with open(os.path.join(self.root, "data.bin"), "wb") as out:
            out.write(self.payload)
        return server

    def context(self):
        context = ssl.create_default_context(cafile=self.cert)
        context.check_hostname = False
        return context

    def login(self, kind=ReusingFTP):
        ftp = kind(context=self.context())
        ftp.connect("127.0.0.1", self.server.port, timeout=scaled(20))
        self.addCleanup(ftp.close)
        ftp.auth()
        ftp.login("ana", "secret-word")
        ftp.prot_p()
        return ftp

    def run_client(self, args, ok=True, timeout=scaled(120)):
        result = subprocess.run(args, capture_output=True, timeout=timeout, cwd=self.work,
                                stdin=subprocess.DEVNULL,
                                env=dict(os.environ, HOME=self.server.home))
        if ok:
            self.assertEqual(result.returncode, 0, "%s\n%s\n%s" % (
                args[0], result.stderr.decode(errors="replace"), self.server.text()[-3000:]))
        return result

    def url(self, path):
        return "ftp://ana:secret-word@127.0.0.1:%d%s" % (self.server.port, path)

    def fingerprint_in_log(self):
        return self.server.expect_regex(r"huella SHA-256: ([0-9A-F:]+)\n").group(1)

    # real clients --------------------------------------------------------------

    def test_curl_download_and_upload(self):
        self.start(mode=2)
        data = self.run_client(["curl", "-s", "-S", "--ssl-reqd", "--cacert", self.cert,
                                self.url("/data.bin")]).stdout
        self.assertEqual(data, self.payload)
        source = os.path.join(self.work, "up.bin")
        with open(source, "wb") as out:
            out.write(self.payload[::-1])
        for _ in range(3):
            self.run_client(["curl", "-s", "-S", "--ssl-reqd", "--cacert", self.cert, "-T",
                             source, self.url("/up.bin")])
            self.assertTrue(filecmp.cmp(source, os.path.join(self.root, "up.bin"),
                                        shallow=False))
        # Nothing of the password crossed in clear: the log shows it hidden.
        self.assertNotIn("secret-word", self.server.settle())

    def test_lftp_mirror_both_ways(self):
        self.start(mode=2)
        source = os.path.join(self.root, "tree")
        os.makedirs(os.path.join(source, "a"))
        for rel, size in (("top.bin", 100000), ("a/deep.bin", 300001), ("a/empty", 0)):
            with open(os.path.join(source, rel), "wb") as out:
                out.write(os.urandom(size))
        script = ("set net:max-retries 1; set net:timeout %d; set cmd:fail-exit yes; " % scaled(15)
                  + "set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                  "set ssl:ca-file %s; set ssl:check-hostname no; "
                  "mirror /tree down; mirror -R down /back; quit" % self.cert)
        self.run_client(["lftp", "-u", "ana,secret-word", "-p", str(self.server.port), "-e",
                         script, "127.0.0.1"])
        self.assertEqual(tree(os.path.join(self.work, "down")), tree(source))
        self.assertEqual(tree(os.path.join(self.root, "back")), tree(source))

    def test_ftplib_with_and_without_session_reuse(self):
        self.start(mode=1, reuse=1)
        ftp = self.login()
        self.assertEqual(ftp.sock.version(), "TLSv1.3")
        received = io.BytesIO()
        self.assertEqual(ftp.retrbinary("RETR data.bin", received.write),
                         "226 Transfer complete")
        self.assertEqual(received.getvalue(), self.payload)
        ftp.storbinary("STOR back.bin", io.BytesIO(self.payload))
        with open(os.path.join(self.root, "back.bin"), "rb") as src:
            self.assertEqual(src.read(), self.payload)
        names = []
        ftp.retrlines("NLST", names.append)
        self.assertEqual(sorted(names), ["back.bin", "data.bin"])
        # Active mode too.
        ftp.set_pasv(False)
        received = io.BytesIO()
        ftp.retrbinary("RETR data.bin", received.write)
        self.assertEqual(received.getvalue(), self.payload)

        # A data connection with a fresh session is refused after its
        # handshake: anyone could have connected to the port.
        plain = self.login(ftplib.FTP_TLS)
        plain.voidcmd("TYPE I")
        # The refusal closes the data connection at once: reading it may end
        # in a reset or a TLS error rather than a clean end.
        try:
            conn = plain.transfercmd("RETR data.bin")
            with conn:
                closed_by_server(conn)
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
            pass
        with self.assertRaises(ftplib.error_perm) as refused:
            plain.voidresp()
        self.assertEqual(str(refused.exception), "522 Data connection must resume the TLS session "
                                                 "of the control connection.")
        self.assertEqual(plain.voidcmd("NOOP"), "200 Ok")

    def test_another_clients_own_session_cannot_take_a_passive_port(self):
        self.start(mode=1, reuse=1)
        owner = self.login()
        owner.voidcmd("TYPE I")
        host, port = ftplib.parse227(owner.sendcmd("PASV"))
        owner.putcmd("RETR data.bin")
        self.assertEqual(owner.getline()[:3], "150")
        # A second logged-in client on the same address resumes its own
        # session at the owner's port: the server sends it nothing.
        other = self.login()
        self.assertEqual(other.voidcmd("NOOP"), "200 Ok")
        taken = b""
        try:
            conn = other.context.wrap_socket(
                socket.create_connection((host, port), timeout=scaled(10)),
                server_hostname="127.0.0.1", session=other.sock.session)
            with conn:
                self.assertTrue(conn.session_reused)
                while chunk := conn.recv(1 << 16):
                    taken += chunk
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
            pass
        self.assertEqual(taken, b"")
        self.server.expect("Conexi\u00f3n de datos rechazada: no reanuda la sesi\u00f3n TLS de "
                           "127.0.0.1\n")
        # The port goes on waiting for its own client, whose transfer is
        # whole.
        conn = owner.context.wrap_socket(
            socket.create_connection((host, port), timeout=scaled(10)),
            server_hostname="127.0.0.1", session=owner.sock.session)
        received = b""
        with conn:
            self.assertTrue(conn.session_reused)
            while chunk := conn.recv(1 << 16):
                received += chunk
        self.assertEqual(received, self.payload)
        self.assertEqual(owner.voidresp(), "226 Transfer complete")
        # The one port served one transfer: it is closed now.
        with self.assertRaises(OSError):
            socket.create_connection((host, port), timeout=scaled(10)).close()

    def test_fresh_sessions_accepted_without_reuse(self):
        self.start(mode=1, reuse=0)
        plain = self.login(ftplib.FTP_TLS)
        received = io.BytesIO()
        plain.retrbinary("RETR data.bin", received.write)
        self.assertEqual(received.getvalue(), self.payload)

    def test_openssl_sees_tls_1_3_and_the_logged_fingerprint(self):
        self.start(mode=1)
        result = self.run_client(["openssl", "s_client", "-starttls", "ftp", "-connect",
                                  "127.0.0.1:%d" % self.server.port], timeout=scaled(30))
        self.assertIn("New, TLSv1.3", result.stdout.decode())
        shown = self.run_client(["openssl", "x509", "-in", self.cert, "-noout", "-fingerprint",
                                 "-sha256"]).stdout.decode().strip()
        self.assertEqual(shown.split("=", 1)[1], self.fingerprint_in_log())
        # TLS 1.0 and 1.1 are refused.
        result = self.run_client(["openssl", "s_client", "-starttls", "ftp", "-tls1_1",
                                  "-connect", "127.0.0.1:%d" % self.server.port], ok=False,
                                 timeout=scaled(30))
        self.assertNotIn("New, TLSv1.1", result.stdout.decode())
        # The certificate is made once, its key private, and reused.
        self.assertEqual(os.stat(self.key).st_mode & 0o777, 0o600)
        first = self.fingerprint_in_log()
        self.server.stop()
        server = SkerrowServer(log_level=1, extra_config="[Extended]\nEnabled=1\nTlsMode=1\n")
        self.addCleanup(server.cleanup)
        shutil.rmtree(server.config_home)
        shutil.copytree(self.server.config_home, server.config_home)
        server.folders = ["/=%s/,1,1" % self.root]
        server.users = ["ana,pw,1,1"]
        server.start()
        server.expect("huella SHA-256: %s\n" % first)

    # policy ----------------------------------------------------------------------

    def test_required_mode_refuses_clear_logins_and_clear_data(self):
        self.start(mode=2)
        clear = ftplib.FTP()
        clear.connect("127.0.0.1", self.server.port, timeout=scaled(10))
        self.addCleanup(clear.close)
        for command in ("USER ana", "PASS secret-word"):
            with self.assertRaises(ftplib.error_perm) as refused:
                clear.sendcmd(command)
            self.assertEqual(str(refused.exception), "530 TLS required: use AUTH TLS first")
        ftp = ReusingFTP(context=self.context())
        ftp.connect("127.0.0.1", self.server.port, timeout=scaled(10))
        self.addCleanup(ftp.close)
        ftp.auth()
        ftp.login("ana", "secret-word")
        for command in ("RETR data.bin", "STOR x", "LIST", "NLST", "MLSD", "APPE x"):
            with self.assertRaises(ftplib.error_perm) as refused:
                ftp.sendcmd(command)
            self.assertEqual(str(refused.exception),
                             "521 Data connections must be protected: use PROT P")
        self.assertFalse(os.path.exists(os.path.join(self.root, "x")))

    def test_security_exchange_replies(self):
        self.start(mode=1)
        ftp = ftplib.FTP_TLS(context=self.context())
        ftp.connect("127.0.0.1", self.server.port, timeout=scaled(10))
        self.addCleanup(ftp.close)
        self.assertIn(" AUTH TLS\n", ftp.sendcmd("FEAT"))
        for command, reply in (("PBSZ 0", "503 AUTH TLS required first"),
                               ("AUTH KERBEROS", "504 AUTH mechanism not supported")):
            self.assertEqual(self.answer(ftp, command), reply)
        ftp.auth()
        for command, reply in (("PROT P", "503 PBSZ required first"),
                               ("PBSZ 1024", "200 PBSZ=0"),
                               ("PROT Q", "504 Unknown protection level"),
                               ("PROT S", "536 Protection level not supported"),
                               ("PROT C", "200 PROT now Clear"),
                               ("CCC", "533 CCC refused: the control connection stays protected"),
                               ("AUTH TLS", "503 Already protected by TLS")):
            self.assertEqual(self.answer(ftp, command), reply)
        ftp.login("ana", "secret-word")
        # PROT C: data in clear, allowed in mode 1.
        received = io.BytesIO()
        ftp.retrbinary("RETR data.bin", received.write)
        self.assertEqual(received.getvalue(), self.payload)

    def test_tls_off_keeps_the_words_unknown(self):
        server = SkerrowServer(extra_config="[Extended]\nEnabled=1\nTlsMode=0\n")
        self.addCleanup(server.cleanup)
        server.users = ["ana,pw,1,1"]
        server.folders = ["/=%s/,1,1" % server.folder("root")]
        server.start()
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", server.port, timeout=scaled(10))
        self.addCleanup(ftp.close)
        self.assertEqual(self.answer(ftp, "AUTH TLS"), '500 Unknown command "auth"')
        self.assertNotIn("AUTH", ftp.sendcmd("FEAT"))
        self.assertNotIn("huella", server.settle())

    def test_tls_mode_is_one_of_three_values_and_needs_the_extended_mode(self):
        for value in (3, -1):
            server = SkerrowServer(extra_config="[Extended]\nEnabled=1\nTlsMode=%d\n" % value)
            self.addCleanup(server.cleanup)
            server.users = ["ana,pw,1,1"]
            server.folders = ["/=%s/,1,1" % server.folder("root")]
            with self.assertRaises(RuntimeError):
                server.start()
            self.assertIn("Error TLS: TlsMode=%d no es v\u00e1lido (0, 1 o 2)\n"
                          "Error: no es posible iniciar Skerrow\n" % value, server.text())
        # Required without the extended mode: said to be off, and the classic
        # server logs in as ever.
        server = SkerrowServer(extra_config="[Extended]\nEnabled=0\nTlsMode=2\n")
        self.addCleanup(server.cleanup)
        server.users = ["ana,pw,1,1"]
        server.folders = ["/=%s/,1,1" % server.folder("root")]
        server.start()
        server.expect("TLS desactivado: TlsMode=2 s\u00f3lo act\u00faa con el modo extendido\n")
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", server.port, timeout=scaled(10))
        self.addCleanup(ftp.close)
        self.assertEqual(ftp.login("ana", "pw"), "230 Logged in")

    @staticmethod
    def answer(ftp, command):
        try:
            return ftp.sendcmd(command)
        except ftplib.Error as error:
            return str(error)

    # hostile and broken clients --------------------------------------------------

    def test_bad_handshakes_end_cleanly_and_others_are_served(self):
        self.start(mode=1)
        good = self.login()

        def after_auth():
            sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=scaled(10))
            self.addCleanup(sock.close)
            sock.recv(1000)
            sock.sendall(b"AUTH TLS\r\n")
            self.assertEqual(sock.recv(1000), b"234 AUTH TLS ok\r\n")
            return sock

        # Garbage instead of a ClientHello: the connection is closed.
        garbage = after_auth()
        garbage.sendall(b"USER ana\r\nPASS secret-word\r\n" + os.urandom(300))
        self.assertTrue(closed_by_server(garbage))
        # A reset in the middle of the handshake.
        reset = after_auth()
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        hello = ssl.create_default_context().wrap_bio(incoming, outgoing)
        try:
            hello.do_handshake()
        except ssl.SSLWantReadError:
            pass
        reset.sendall(outgoing.read()[:50])
        reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        reset.close()
        # Plaintext after AUTH TLS in the same packet is never run.
        injected = socket.create_connection(("127.0.0.1", self.server.port), timeout=scaled(10))
        self.addCleanup(injected.close)
        injected.recv(1000)
        injected.sendall(b"AUTH TLS\r\nUSER ana\r\nPASS secret-word\r\nDELE data.bin\r\n")
        self.assertEqual(injected.recv(1000), b"234 AUTH TLS ok\r\n")
        injected.close()
        # Everyone else goes on being served.
        self.assertEqual(good.voidcmd("NOOP"), "200 Ok")
        self.assertTrue(os.path.exists(os.path.join(self.root, "data.bin")))
        received = io.BytesIO()
        good.retrbinary("RETR data.bin", received.write)
        self.assertEqual(received.getvalue(), self.payload)

    def test_timed_a_bad_record_ends_the_connection_without_a_spin(self):
        self.start(mode=1, log_level=1)
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=scaled(10))
        self.addCleanup(sock.close)
        sock.recv(1000)
        sock.sendall(b"AUTH TLS\r\n")
        self.assertEqual(sock.recv(1000), b"234 AUTH TLS ok\r\n")
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.context().wrap_bio(incoming, outgoing)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                incoming.write(sock.recv(65536))
        sock.sendall(outgoing.read())
        # One record that cannot be decrypted, then more bytes: TLS reads
        # nothing more after its fatal error.
        before = cpu_seconds(self.server.process.pid)
        sock.sendall(b"\x17\x03\x03\x00\x20" + os.urandom(32) + b"more bytes " * 100)
        # The session is gone at once, and the loop does not spin.
        self.server.expect("Conexi\u00f3n a 127.0.0.1 closed\n")
        self.assertTrue(closed_by_server(sock))
        time.sleep(1.0)  # the second the server's processor time is measured over
        self.assertLess(cpu_seconds(self.server.process.pid) - before, 0.05 * scaled(1))

    def test_a_clear_data_connection_under_prot_p_carries_nothing(self):
        self.start(mode=1)
        ftp = self.login()
        ftp.voidcmd("TYPE I")
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        data = socket.create_connection((host, port), timeout=scaled(10))
        ftp.putcmd("STOR clear.bin")
        self.assertEqual(ftp.getline()[:3], "150")
        data.sendall(b"not a TLS record, just the file in clear\r\n" * 10)
        self.assertEqual(ftp.getline(), "425 Data connection reset")
        data.close()
        # The file is opened only once the connection is protected.
        self.assertFalse(os.path.exists(os.path.join(self.root, "clear.bin")))
        self.assertEqual(ftp.voidcmd("NOOP"), "200 Ok")

    def test_a_slow_tls_reader_holds_up_nobody(self):
        self.start(mode=1, log_level=1)
        slow = self.login()
        slow.voidcmd("TYPE I")
        conn = slow.transfercmd("RETR data.bin")
        conn.recv(1000)
        # While the slow reader holds its download, another client is served.
        other = self.login()
        received = io.BytesIO()
        other.retrbinary("RETR data.bin", received.write)
        self.assertEqual(received.getvalue(), self.payload)
        data = b""
        while chunk := conn.recv(1 << 16):
            data += chunk
        conn.unwrap() if hasattr(conn, "unwrap") else None
        conn.close()
        self.assertEqual(slow.voidresp(), "226 Transfer complete")
        self.assertEqual(len(data) + 1000, len(self.payload))

    def test_many_handshakes_at_once_while_others_transfer(self):
        # A thousand connections need more descriptors than the usual 1,024
        # on each side; the server inherits the raised limit.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 4096 if hard == resource.RLIM_INFINITY else min(4096, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        count = 1000 if wanted >= 4096 else 400
        # Every connection stays open and greeted while it waits for its turn:
        # the idle time-out must not end it meanwhile.
        self.start(mode=1, log_level=1, timeout=3600)
        busy = self.login()
        context = self.context()
        # A hundred handshakes in flight at once. All of them at once would
        # outlast, on a loaded machine, the limit a handshake has on each side
        # (the server's 30 s and the client library's 60 s), since the client
        # here does its thousand handshakes on one thread.
        in_flight = asyncio.Semaphore(100)

        async def handshake():
            reader, writer = await asyncio.open_connection("127.0.0.1", self.server.port)
            await reader.readline()
            async with in_flight:
                writer.write(b"AUTH TLS\r\n")
                await writer.drain()
                await reader.readline()
                await writer.start_tls(context)
                writer.write(b"USER ana\r\n")
                await writer.drain()
                reply = await reader.readline()
            writer.close()
            return reply

        async def everyone():
            return await asyncio.gather(*(handshake() for _ in range(count)))

        received = io.BytesIO()
        runner = threading.Thread(target=lambda: received.write(self._download(busy)))
        runner.start()
        replies = asyncio.run(asyncio.wait_for(everyone(), scaled(120)))
        runner.join(scaled(60))
        self.assertEqual(replies, [b"331 Enter PASS command\r\n"] * count)
        self.assertEqual(received.getvalue(), self.payload)

    @staticmethod
    def _download(ftp):
        blocks = []
        ftp.retrbinary("RETR data.bin", blocks.append)
        return b"".join(blocks)

    # certificates ------------------------------------------------------------------

    def test_a_certificate_replaced_while_a_transfer_waits(self):
        self.start(mode=1)
        first = self.fingerprint_in_log()
        ftp = self.login()
        ftp.voidcmd("TYPE I")
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        ftp.putcmd("RETR data.bin")
        self.assertEqual(ftp.getline()[:3], "150")
        # The settings now name another certificate; another client's FEAT
        # brings it into use while the first transfer still waits.
        folder = self.server.folder("other-cert")
        cert, key = os.path.join(folder, "c.pem"), os.path.join(folder, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=other"], check=True, capture_output=True)
        self.server.extra_config = ("[Extended]\nEnabled=1\nTlsMode=1\nTlsCertificate=%s\n"
                                    "TlsKey=%s\n" % (cert, key))
        self.server.write_settings()
        self.server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "recargada" in self.server.text()))
        other = ftplib.FTP()
        other.connect("127.0.0.1", self.server.port, timeout=scaled(10))
        self.addCleanup(other.close)
        other.sendcmd("FEAT")
        prints = []
        self.assertTrue(wait_for(lambda: len(prints.__setitem__(slice(None), re.findall(
            r"huella SHA-256: ([0-9A-F:]+)\n", self.server.text())) or prints) == 2))
        latest = prints[-1]
        self.assertNotEqual(latest, first)
        # The waiting transfer completes with the certificate it began with.
        conn = ftp.context.wrap_socket(socket.create_connection((host, port), timeout=scaled(10)),
                                       server_hostname="127.0.0.1", session=ftp.sock.session)
        data = b""
        while chunk := conn.recv(1 << 16):
            data += chunk
        conn.close()
        self.assertEqual(ftp.voidresp(), "226 Transfer complete")
        self.assertEqual(data, self.payload)

    def test_unusable_certificates(self):
        folder = tempfile.mkdtemp(prefix="skerrow-cert-")
        self.addCleanup(shutil.rmtree, folder, True)
        key = os.path.join(folder, "key.pem")
        other_key = os.path.join(folder, "other.pem")
        cert = os.path.join(folder, "cert.pem")
        expired = os.path.join(folder, "expired.pem")
        for path in (key, other_key):
            subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-out", path], check=True,
                           capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-key", key, "-out", cert, "-days", "30",
                        "-subj", "/CN=test"], check=True, capture_output=True)
        # A certificate that ended yesterday.
        subprocess.run(["openssl", "req", "-x509", "-key", key, "-out", expired, "-subj",
                        "/CN=old", "-not_before", "20200101000000Z", "-not_after",
                        "20200102000000Z"], capture_output=True)
        cases = [(cert, other_key, "does not match"),
                 (os.path.join(folder, "missing.pem"), key, "certificate"),
                 (cert, os.path.join(folder, "missing-key.pem"), "key")]
        if os.path.exists(expired):
            cases.append((expired, key, "has expired"))
        for certificate, private_key, reason in cases:
            for mode in (1, 2):
                server = SkerrowServer(extra_config=(
                    "[Extended]\nEnabled=1\nTlsMode=%d\nTlsCertificate=%s\nTlsKey=%s\n"
                    % (mode, certificate, private_key)))
                server.users = ["ana,pw,1,1"]
                server.folders = ["/=%s/,1,1" % server.folder("root")]
                try:
                    if mode == 1:
                        # Starts, without TLS.
                        server.start()
                        ftp = ftplib.FTP()
                        ftp.connect("127.0.0.1", server.port, timeout=scaled(10))
                        self.assertEqual(self.answer(ftp, "AUTH TLS"),
                                         '500 Unknown command "auth"')
                        ftp.close()
                    else:
                        with self.assertRaises(RuntimeError):
                            server.start()
                        server.expect("Error: no es posible iniciar Skerrow")
                    server.expect("Error TLS: ", reason)
                finally:
                    server.cleanup()
        # A good one is used as it is.
        server = SkerrowServer(extra_config=(
            "[Extended]\nEnabled=1\nTlsMode=2\nTlsCertificate=%s\nTlsKey=%s\n" % (cert, key)))
        self.addCleanup(server.cleanup)
        server.users = ["ana,pw,1,1"]
        server.folders = ["/=%s/,1,1" % server.folder("root")]
        server.start()
        server.expect("huella SHA-256")
        self.assertFalse(os.path.exists(os.path.join(server.config_home, "Orvane",
                                                     "skerrow-cert.pem")))


if __name__ == "__main__":
    unittest.main()

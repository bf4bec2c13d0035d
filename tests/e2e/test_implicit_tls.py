"""Implicit FTPS in the extended mode: a second control port whose
connections begin with TLS. curl and lftp over ftps://, Python's ftplib over
an implicit socket, what AUTH, PBSZ and PROT answer there, a client that
speaks clear text to it, the PROXY header before the handshake, the limits,
a port changed by a reload, and the bad settings."""

import ftplib
import io
import os
import signal
import socket
import ssl
import subprocess
import unittest

from skerrow_server import PortReservation, scaled, SkerrowServer, wait_for


class ImplicitFTP(ftplib.FTP_TLS):
    """ftplib over an implicit FTPS port: the socket is wrapped in TLS as
    soon as it connects, before the greeting is read, and data connections
    are protected from the start (resuming the control connection's
    session, as the server asks by default)."""

    def connect(self, host="", port=0, timeout=-999, source_address=None):
        self.host, self.port, self.timeout = host, port, timeout
        plain = socket.create_connection((host, port), timeout, source_address=source_address)
        self.sock = self.context.wrap_socket(plain, server_hostname=host)
        self.af = self.sock.family
        self.file = self.sock.makefile("r", encoding=self.encoding)
        self._prot_p = True
        self.welcome = self.getresp()
        return self.welcome

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def answer(ftp, command):
    try:
        return ftp.sendcmd(command)
    except ftplib.Error as error:
        return str(error)


def closed_by_server(sock):
    """True once the server has closed sock (an end of stream or a reset)."""
    try:
        while sock.recv(4096):
            pass
    except (ConnectionResetError, ssl.SSLError):
        pass
    return True


NOT_TLS = "cerrada: no empez\u00f3 con TLS (FTPS impl\u00edcito)\n"


class ImplicitTlsTests(unittest.TestCase):
    def start(self, mode=0, extra="", enabled=1):
        self.implicit = PortReservation()
        self.addCleanup(self.implicit.release)
        server = SkerrowServer(log_level=2, extra_config=(
            "[Extended]\nEnabled=%d\nTlsMode=%d\nImplicitTlsPort=%d\n%s"
            % (enabled, mode, self.implicit.port, extra)))
        self.addCleanup(server.cleanup)
        self.root = server.folder("root")
        self.work = server.folder("client")
        server.folders = ["/=%s/,1,1" % self.root]
        server.users = ["ana,secret-word,1,1"]
        server.start()
        self.server = server
        self.cert = os.path.join(server.config_home, "Orvane", "skerrow-cert.pem")
        self.payload = os.urandom(1024 * 1024 + 7)
        with open(os.path.join(self.root, "data.bin"), "wb") as out:
            out.write(self.payload)
        return server

    def context(self):
        context = ssl.create_default_context(cafile=self.cert)
        context.check_hostname = False
        return context

    def implicit_client(self, source=None):
        ftp = ImplicitFTP(context=self.context())
        ftp.connect("127.0.0.1", self.implicit.port, timeout=scaled(20),
                    source_address=(source, 0) if source else None)
        self.addCleanup(ftp.close)
        return ftp

    def run_client(self, args):
        result = subprocess.run(args, capture_output=True, timeout=scaled(120), cwd=self.work,
                                stdin=subprocess.DEVNULL,
                                env=dict(os.environ, HOME=self.server.home))
        self.assertEqual(result.returncode, 0, "%s\n%s\n%s" % (
            args[0], result.stderr.decode(errors="replace"), self.server.text()[-3000:]))
        return result

    def url(self, path):
        return "ftps://ana:secret-word@127.0.0.1:%d%s" % (self.implicit.port, path)

    def refused(self, port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=scaled(10)).close()
        except ConnectionRefusedError:
            return True
        return False

    # real clients ----------------------------------------------------------------

    def test_curl_lists_downloads_and_uploads(self):
        # TlsMode=0: the port itself asks for TLS.
        self.start(mode=0)
        self.server.expect("FTPS impl\u00edcito: escuchando en el puerto %d\n"
                           % self.implicit.port)
        listing = self.run_client(["curl", "-s", "-S", "--cacert", self.cert, self.url("/")])
        self.assertIn(b"data.bin", listing.stdout)
        data = self.run_client(["curl", "-s", "-S", "--cacert", self.cert,
                                self.url("/data.bin")]).stdout
        self.assertEqual(data, self.payload)
        source = os.path.join(self.work, "up.bin")
        with open(source, "wb") as out:
            out.write(self.payload[::-1])
        self.run_client(["curl", "-s", "-S", "--insecure", "-T", source, self.url("/up.bin")])
        with open(os.path.join(self.root, "up.bin"), "rb") as stored:
            self.assertEqual(stored.read(), self.payload[::-1])
        # Nothing crossed in clear, and the control port still speaks clear text.
        self.assertNotIn("secret-word", self.server.settle())
        plain = ftplib.FTP()
        plain.connect("127.0.0.1", self.server.port, timeout=scaled(10))
        self.addCleanup(plain.close)
        self.assertEqual(plain.login("ana", "secret-word"), "230 Logged in")

    def test_lftp_over_ftps_with_protected_data(self):
        self.start(mode=1)
        source = os.path.join(self.work, "put.bin")
        with open(source, "wb") as out:
            out.write(os.urandom(300001))
        script = ("set net:max-retries 1; set net:timeout %d; set cmd:fail-exit yes; "
                  % scaled(15) + "set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
                  "cls -1 /; get /data.bin -o got.bin; put put.bin -o /put.bin; quit")
        result = self.run_client(["lftp", "-e", script, self.url("")])
        self.assertIn(b"data.bin", result.stdout)
        with open(os.path.join(self.work, "got.bin"), "rb") as got:
            self.assertEqual(got.read(), self.payload)
        with open(source, "rb") as sent, open(os.path.join(self.root, "put.bin"), "rb") as stored:
            self.assertEqual(stored.read(), sent.read())

    def test_ftplib_over_an_implicit_socket(self):
        self.start(mode=1)
        ftp = self.implicit_client()
        self.assertTrue(ftp.welcome.startswith("220 "))
        # TLS is there already: AUTH cannot begin it again.
        self.assertEqual(answer(ftp, "AUTH TLS"), "534 Already using TLS.")
        self.assertIn(" AUTH TLS", ftp.sendcmd("FEAT"))
        ftp.login("ana", "secret-word")
        # Data protected from the start: no PBSZ or PROT was sent.
        received = io.BytesIO()
        ftp.retrbinary("RETR data.bin", received.write)
        self.assertEqual(received.getvalue(), self.payload)
        ftp.storbinary("STOR back.bin", io.BytesIO(self.payload[:5000]))
        with open(os.path.join(self.root, "back.bin"), "rb") as stored:
            self.assertEqual(stored.read(), self.payload[:5000])
        # PBSZ and PROT work as usual: PROT C turns protection off (allowed
        # in mode 1), and a data connection in clear carries the file.
        self.assertEqual(answer(ftp, "PBSZ 0"), "200 PBSZ=0")
        self.assertEqual(answer(ftp, "PROT C"), "200 PROT now Clear")
        ftp._prot_p = False
        received = io.BytesIO()
        ftp.retrbinary("RETR data.bin", received.write)
        self.assertEqual(received.getvalue(), self.payload)
        self.assertEqual(answer(ftp, "AUTH SSL"), "534 Already using TLS.")

    def test_required_tls_refuses_clear_data_on_the_implicit_port(self):
        self.start(mode=2)
        ftp = self.implicit_client()
        ftp.login("ana", "secret-word")
        self.assertEqual(answer(ftp, "PROT C"), "200 PROT now Clear")
        for command in ("RETR data.bin", "STOR x", "LIST"):
            self.assertEqual(answer(ftp, command),
                             "521 Data connections must be protected: use PROT P")
        self.assertFalse(os.path.exists(os.path.join(self.root, "x")))
        self.assertEqual(answer(ftp, "PROT P"), "200 PROT now Private")
        ftp._prot_p = True
        received = io.BytesIO()
        ftp.retrbinary("RETR data.bin", received.write)
        self.assertEqual(received.getvalue(), self.payload)

    # clients that do not speak TLS ---------------------------------------------------

    def test_a_clear_text_client_is_closed_with_one_line(self):
        self.start(mode=1)
        sock = socket.create_connection(("127.0.0.1", self.implicit.port), timeout=scaled(10))
        self.addCleanup(sock.close)
        sock.sendall(b"USER ana\r\nPASS secret-word\r\n")
        self.assertTrue(closed_by_server(sock))
        text = self.server.expect("Conexi\u00f3n de 127.0.0.1 " + NOT_TLS)
        text = self.server.settle()
        self.assertEqual(text.count(NOT_TLS), 1)
        # It was never greeted, listed or logged in.
        self.assertNotIn("USER ana", text)
        self.assertEqual(text.count("Conectado a 127.0.0.1\n"), 0)
        # Everyone else is served.
        ftp = self.implicit_client()
        ftp.login("ana", "secret-word")
        self.assertEqual(ftp.voidcmd("NOOP"), "200 Ok")

    # admission, the PROXY header, reloads --------------------------------------------

    def test_proxy_header_comes_before_the_handshake(self):
        self.start(mode=1, extra="ProxyProtocol=1\nProxyFrom=127.0.0.1\n")
        plain = socket.create_connection(("127.0.0.1", self.implicit.port), timeout=scaled(20))
        self.addCleanup(plain.close)
        plain.sendall(b"PROXY TCP4 192.0.2.7 127.0.0.1 50000 990\r\n")
        sock = self.context().wrap_socket(plain, server_hostname="127.0.0.1")
        self.assertTrue(sock.recv(100).startswith(b"220"))
        self.server.expect("Conectado a 192.0.2.7\n")
        sock.close()

    def test_limits_and_the_deny_list_hold_on_the_implicit_port(self):
        self.start(mode=1, extra="MaxPerAddress=1\n[Logins]\nDeny=127.0.0.5\n")
        first = self.implicit_client()
        first.login("ana", "secret-word")
        # One more from the same address: closed without a word in clear.
        second = socket.create_connection(("127.0.0.1", self.implicit.port), timeout=scaled(10))
        self.addCleanup(second.close)
        self.assertTrue(closed_by_server(second))
        denied = socket.socket()
        self.addCleanup(denied.close)
        denied.settimeout(scaled(10))
        denied.bind(("127.0.0.5", 0))
        denied.connect(("127.0.0.1", self.implicit.port))
        self.assertTrue(closed_by_server(denied))
        self.server.expect("Conexi\u00f3n de 127.0.0.5 cerrada: direcci\u00f3n no admitida\n")
        self.assertEqual(first.voidcmd("NOOP"), "200 Ok")

    def test_a_reload_moves_the_port_and_stopping_closes_it(self):
        server = self.start(mode=1)
        old = self.implicit.port
        moved = PortReservation()
        self.addCleanup(moved.release)
        server.extra_config = server.extra_config.replace(
            "ImplicitTlsPort=%d" % old, "ImplicitTlsPort=%d" % moved.port)
        server.write_settings()
        server.process.send_signal(signal.SIGHUP)
        server.expect("FTPS impl\u00edcito: escuchando en el puerto %d\n" % moved.port)
        self.assertTrue(self.refused(old))
        self.implicit = moved
        ftp = self.implicit_client()
        ftp.login("ana", "secret-word")
        self.assertEqual(ftp.voidcmd("NOOP"), "200 Ok")

    # bad settings -----------------------------------------------------------------------

    def test_the_control_port_cannot_be_the_implicit_port(self):
        reservation = PortReservation()
        self.addCleanup(reservation.release)
        port = reservation.port
        server = SkerrowServer(extra_config="[Extended]\nEnabled=1\nImplicitTlsPort=%d\n" % port)
        self.addCleanup(server.cleanup)
        server.users = ["ana,pw,1,1"]
        server.folders = ["/=%s/,1,1" % server.folder("root")]
        with self.assertRaises(RuntimeError):
            server.start(preset_port=port)
        self.assertIn("Error: ImplicitTlsPort=%d es el mismo que Port=%d; el FTPS impl\u00edcito "
                      "necesita otro\nError: no es posible iniciar Skerrow\n" % (port, port),
                      server.text())

    def test_classic_mode_and_bad_values_open_no_second_port(self):
        self.start(enabled=0)
        self.server.expect("FTPS impl\u00edcito desactivado: ImplicitTlsPort=%d s\u00f3lo "
                           "act\u00faa con el modo extendido\n" % self.implicit.port)
        self.assertTrue(self.refused(self.implicit.port))
        self.assertNotIn("escuchando en el puerto", self.server.settle())
        for value in ("70000", "-1", "990x"):
            server = SkerrowServer(extra_config="[Extended]\nEnabled=1\nImplicitTlsPort=%s\n"
                                   % value)
            self.addCleanup(server.cleanup)
            server.users = ["ana,pw,1,1"]
            server.folders = ["/=%s/,1,1" % server.folder("root")]
            server.start()
            text = server.settle()
            self.assertEqual(text.count("ImplicitTlsPort"), 1, text)
            self.assertIn("valores por omisi\u00f3n para: ImplicitTlsPort\n", text)
            self.assertNotIn("FTPS impl\u00edcito", text)
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
